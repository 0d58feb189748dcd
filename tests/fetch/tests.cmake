# brintle-dictate --fetch-model against a model hub on 127.0.0.1 that the
# test starts itself (tests/fetch/hub_server.py), with the generated model.
if(TARGET brintle-dictate AND TARGET brintle-speech-mlx)
  add_executable(test_fetch ${CMAKE_CURRENT_LIST_DIR}/fetch_program_test.cpp)
  target_include_directories(test_fetch PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_fetch PRIVATE brintle_dictate GTest::gtest_main)
  add_dependencies(test_fetch brintle-dictate brintle-speech-mlx)
  add_test(NAME fetch.program COMMAND test_fetch)
  set_tests_properties(fetch.program PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
    LABELS "integration;fetch" TIMEOUT 1800)
endif()
