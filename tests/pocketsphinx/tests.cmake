# The PocketSphinx speech service with Debian's en-US model and the LibriVox
# recordings of pocketsphinx-testdata (real decoder, no audio server).
add_executable(test_pocketsphinx ${CMAKE_CURRENT_LIST_DIR}/pocketsphinx_speech_test.cpp)
target_include_directories(test_pocketsphinx PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_pocketsphinx PRIVATE brintle_platform_pocketsphinx GTest::gtest)  # main() of its own
add_test(NAME pocketsphinx.PocketSphinxService COMMAND test_pocketsphinx)
set_tests_properties(pocketsphinx.PocketSphinxService PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
  LABELS "integration;pocketsphinx" TIMEOUT 1800)
