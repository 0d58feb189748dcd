# Audio platform layer against a private PulseAudio server started by each test.
find_program(BRINTLE_PULSEAUDIO pulseaudio)
if(BRINTLE_PULSEAUDIO)
  add_executable(test_pulse ${CMAKE_CURRENT_LIST_DIR}/pulse_integration_test.cpp)
  target_include_directories(test_pulse PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_pulse PRIVATE brintle_audio brintle_platform GTest::gtest_main)
  # gtest_discover_tests (CMake 3.25) keeps only the first entry of a
  # list-valued ENVIRONMENT, so the program paths are also compiled in.
  target_compile_definitions(test_pulse PRIVATE
    BRINTLE_MLX_BIN_DEFAULT="${CMAKE_BINARY_DIR}/brintle-speech-mlx"
    BRINTLE_HELPER_BIN_DEFAULT="${CMAKE_BINARY_DIR}/brintle-speech")
  gtest_discover_tests(test_pulse DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}" LABELS integration TIMEOUT 60)
endif()
if(BRINTLE_PULSEAUDIO)
  # The devices-command test runs the programs when they are built.
  foreach(prog brintle-speech-mlx brintle-speech)
    if(TARGET ${prog})
      add_dependencies(test_pulse ${prog})
    endif()
  endforeach()
endif()
