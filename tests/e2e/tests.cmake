# End-to-end checks through the real programs on a generated 0.6B 4-bit model
# (random weights, real tokenizer; generated once into
# ${CMAKE_BINARY_DIR}/models): recognizer tokens against the torch reference,
# and a serve session fed with real speech.
add_executable(e2e_recognizer_driver ${CMAKE_CURRENT_LIST_DIR}/recognizer_driver.cpp)
target_link_libraries(e2e_recognizer_driver PRIVATE brintle_asr nlohmann_json::nlohmann_json)

set(E2E_ENV ${BRINTLE_TEST_ENV} "E2E_RECOGNIZER_DRIVER=$<TARGET_FILE:e2e_recognizer_driver>")

add_test(NAME e2e.recognizer_tokens
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/recognizer_reference_test.py)
add_test(NAME e2e.serve_speech
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/serve_speech_test.py)
set_tests_properties(e2e.recognizer_tokens e2e.serve_speech PROPERTIES
  ENVIRONMENT "${E2E_ENV}" LABELS "integration;e2e" TIMEOUT 900)
