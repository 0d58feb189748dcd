# Numeric comparison of the Qwen3-ASR network with an independent Python
# reference (torch + numpy): generated random models, C++ outputs written by
# qwen3asr_ref_driver, compared by the scripts in this directory.
add_executable(qwen3asr_ref_driver ${CMAKE_CURRENT_LIST_DIR}/qwen3asr_ref_driver.cpp)
target_link_libraries(qwen3asr_ref_driver PRIVATE brintle_qwen3asr)

set(QWEN3ASR_REF_ENV ${BRINTLE_TEST_ENV} "QWEN3ASR_REF_DRIVER=$<TARGET_FILE:qwen3asr_ref_driver>"
    "QWEN3ASR_DUMP=$<TARGET_FILE:qwen3asr_dump>")

add_test(NAME qwen3asr_reference_reduced
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/compare_qwen3asr.py reduced
          --work ${CMAKE_BINARY_DIR}/qwen3asr-ref/reduced)
add_test(NAME qwen3asr_reference_full_preset
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/compare_qwen3asr.py full
          --work ${CMAKE_BINARY_DIR}/qwen3asr-ref/full)
add_test(NAME qwen3asr_reference_dump_tool
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/compare_qwen3asr.py dump
          --work ${CMAKE_BINARY_DIR}/qwen3asr-ref/dump)
set_tests_properties(qwen3asr_reference_reduced qwen3asr_reference_full_preset qwen3asr_reference_dump_tool PROPERTIES
  ENVIRONMENT "${QWEN3ASR_REF_ENV}" LABELS "reference;qwen3asr" TIMEOUT 900)

# The dense bfloat16 export of a generated model (reduced, 4 and 5 bits).
add_test(NAME qwen3asr_export_dense
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/export_dense_test.py)
set_tests_properties(qwen3asr_export_dense PROPERTIES
  ENVIRONMENT "${BRINTLE_TEST_ENV}" LABELS "reference;qwen3asr" TIMEOUT 300)

# The comparison rule itself (strict and bfloat16-relative) on made-up cases.
add_test(NAME qwen3asr_reference_judge_rule
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/judge_rule_test.py)
set_tests_properties(qwen3asr_reference_judge_rule PROPERTIES LABELS "reference;qwen3asr" TIMEOUT 120)
