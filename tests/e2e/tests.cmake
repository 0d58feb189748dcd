# End-to-end checks through the real programs on generated models (random
# weights, real tokenizer; each generated once into ${CMAKE_BINARY_DIR}/models
# and reused): recognizer tokens against the torch reference (4-bit through
# every cache path, 5- and 8-bit checkpoints loaded under the 4-bit
# identifier), a serve session fed with real speech, and serve + transcribe on
# every size and bit width a host may hand over.
add_executable(e2e_recognizer_driver ${CMAKE_CURRENT_LIST_DIR}/recognizer_driver.cpp)
target_link_libraries(e2e_recognizer_driver PRIVATE brintle_asr nlohmann_json::nlohmann_json)

set(E2E_ENV ${BRINTLE_TEST_ENV} "E2E_RECOGNIZER_DRIVER=$<TARGET_FILE:e2e_recognizer_driver>")

add_test(NAME e2e.recognizer_tokens
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/recognizer_reference_test.py)
add_test(NAME e2e.serve_speech
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/serve_speech_test.py)
set_tests_properties(e2e.recognizer_tokens e2e.serve_speech PROPERTIES
  ENVIRONMENT "${E2E_ENV}" LABELS "integration;e2e" TIMEOUT 900)
# Serve decodes on its worker pool while the audio is pushed in real time:
# ctest keeps four processors for it, and its budget leaves room for a machine
# that runs it many times slower than idle (see the test's event limit).
set_tests_properties(e2e.serve_speech PROPERTIES PROCESSORS 4 TIMEOUT 2400)
foreach(bits 5 8)
  add_test(NAME e2e.recognizer_tokens_${bits}bit
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/recognizer_reference_test.py --bits ${bits})
  set_tests_properties(e2e.recognizer_tokens_${bits}bit PROPERTIES
    ENVIRONMENT "${E2E_ENV}" LABELS "integration;e2e")
endforeach()
# The token comparisons run the torch reference (float32, and the same
# network in bfloat16 beside it) after the recognizer: 7-10 minutes each on a
# machine shared with other work before the bfloat16 network was added; with
# it, at load 40-55, 14 minutes (5- and 8-bit) and ~33 minutes (4-bit).
# Their budget leaves room for that; each keeps two processors.
set_tests_properties(e2e.recognizer_tokens e2e.recognizer_tokens_5bit e2e.recognizer_tokens_8bit PROPERTIES
  TIMEOUT 3600 PROCESSORS 2)
# The 1.7B models are large (1.5 and 2.5 GB) and slow to run: each of their
# tests holds several cores, so they are marked to share the machine.
foreach(case 0.6b:4 0.6b:5 0.6b:8 1.7b:4 1.7b:8)
  string(REPLACE ":" ";" parts ${case})
  list(GET parts 0 size)
  list(GET parts 1 bits)
  add_test(NAME e2e.checkpoint_${size}_${bits}bit
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/checkpoint_widths_test.py ${size} ${bits})
  set_tests_properties(e2e.checkpoint_${size}_${bits}bit PROPERTIES
    ENVIRONMENT "${E2E_ENV}" LABELS "integration;e2e" TIMEOUT 1200 PROCESSORS 4)
endforeach()
