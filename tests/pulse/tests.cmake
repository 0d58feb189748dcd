# Audio platform layer and brintle-speech-mlx listen against a private
# PulseAudio server that each test starts and stops.
find_program(BRINTLE_PULSEAUDIO pulseaudio)
if(BRINTLE_PULSEAUDIO)
  add_executable(test_pulse
    ${CMAKE_CURRENT_LIST_DIR}/pulse_integration_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse_listen_test.cpp)
  target_include_directories(test_pulse PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_pulse PRIVATE brintle_audio brintle_platform GTest::gtest_main)
  # The program tests run the programs when they are built.
  foreach(prog brintle-speech-mlx brintle-speech)
    if(TARGET ${prog})
      add_dependencies(test_pulse ${prog})
    endif()
  endforeach()
  # One entry per suite: add_test keeps the list-valued environment intact,
  # which gtest_discover_tests does not.
  foreach(suite PulseDevices PulseCapture PulseListen)
    add_test(NAME pulse.${suite} COMMAND test_pulse --gtest_filter=${suite}.*)
    set_tests_properties(pulse.${suite} PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
      LABELS "integration;pulse" TIMEOUT 600)
  endforeach()
  # brintle-speech-mlx listen decodes real-time audio on its worker pool.
  set_tests_properties(pulse.PulseListen PROPERTIES PROCESSORS 4)
endif()
