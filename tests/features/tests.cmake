# Log-mel features against the independent numpy reference
# (mel_reference_test.py): real and synthesised speech plus the edge cases.
add_executable(features_mel_dump ${CMAKE_CURRENT_LIST_DIR}/mel_dump.cpp)
target_link_libraries(features_mel_dump PRIVATE brintle_qwen3asr)

add_test(NAME features_mel_reference
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/mel_reference_test.py
          --dump $<TARGET_FILE:features_mel_dump>
          --work ${CMAKE_CURRENT_BINARY_DIR}/features_work)
set_tests_properties(features_mel_reference PROPERTIES
  ENVIRONMENT "${BRINTLE_TEST_ENV}"
  LABELS "reference;qwen3asr"
  TIMEOUT 300)
