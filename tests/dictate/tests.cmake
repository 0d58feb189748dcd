# brintle-dictate as a process: options, exit statuses and its process
# plumbing with stand-in children that speak the back ends' protocol.
if(TARGET brintle-dictate)
  add_executable(test_dictate ${CMAKE_CURRENT_LIST_DIR}/dictate_program_test.cpp)
  target_link_libraries(test_dictate PRIVATE brintle_runtime GTest::gtest_main)
  add_dependencies(test_dictate brintle-dictate)
  add_test(NAME dictate.program COMMAND test_dictate)
  set_tests_properties(dictate.program PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
    LABELS "integration;dictate" TIMEOUT 300)
endif()
