# brintle-dictate as a process: options, exit statuses and its process
# plumbing with stand-in children that speak the back ends' protocol.
if(TARGET brintle-dictate)
  add_executable(test_dictate_process ${CMAKE_CURRENT_LIST_DIR}/dictate_program_test.cpp)
  target_include_directories(test_dictate_process PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_dictate_process PRIVATE brintle_runtime GTest::gtest_main)
  add_dependencies(test_dictate_process brintle-dictate)
  add_test(NAME dictate.process.program COMMAND test_dictate_process)
  set_tests_properties(dictate.process.program PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
    LABELS "integration;dictate" TIMEOUT 600)
endif()

# End to end with every part real: Xvfb, a private PulseAudio server with a
# pipe source, the three programs, a focused test X client; registered once
# the desktop and speech commands of brintle-speech (and the X11 test
# fixtures that come with them) are there.
find_program(BRINTLE_XVFB Xvfb)
find_program(BRINTLE_XDOTOOL xdotool)
find_program(BRINTLE_PULSEAUDIO pulseaudio)
if(BRINTLE_XVFB AND BRINTLE_XDOTOOL AND BRINTLE_PULSEAUDIO AND TARGET brintle-dictate AND TARGET brintle-speech
   AND TARGET brintle-speech-mlx AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/x11/xvfb_server.h)
  add_executable(test_dictate_e2e ${CMAKE_CURRENT_LIST_DIR}/dictate_e2e_test.cpp)
  target_include_directories(test_dictate_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_dictate_e2e PRIVATE brintle_platform brintle_runtime PkgConfig::X11DESKTOP
    nlohmann_json::nlohmann_json GTest::gtest_main)
  add_dependencies(test_dictate_e2e brintle-dictate brintle-speech brintle-speech-mlx)
  # Audio is played at real-time pace and recognised as it comes, so these
  # tests reserve cores for their recogniser (ctest -j counts PROCESSORS):
  # the model back end runs its worker pool, PocketSphinx one decoder thread
  # beside the host, the helper children and the X server.
  foreach(suite ModelBackEnd SystemRecognizer DesktopBehaviour UnknownMicrophone AudioServerKilledMidDictation
          MaxSecondsStopsTheDictation)
    add_test(NAME dictate.e2e.${suite} COMMAND test_dictate_e2e --gtest_filter=DictateE2E.${suite})
    set_tests_properties(dictate.e2e.${suite} PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
      LABELS "integration;dictate;e2e" TIMEOUT 900 PROCESSORS 2)
  endforeach()
  set_tests_properties(dictate.e2e.ModelBackEnd PROPERTIES PROCESSORS 4)
  # A recogniser failing mid-dictation, played by the stand-in children.
  add_test(NAME dictate.e2e.TextSoFarIsCopied COMMAND test_dictate_e2e --gtest_filter=DictateE2E.TextSoFarIsCopied)
  set_tests_properties(dictate.e2e.TextSoFarIsCopied PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
    LABELS "integration;dictate;e2e" TIMEOUT 600)
  # The microphone chosen on the desktop (a Bluetooth or remap default
  # source) is the one dictation records.
  add_executable(test_dictate_e2e_mic ${CMAKE_CURRENT_LIST_DIR}/dictate_e2e_mic_test.cpp)
  target_include_directories(test_dictate_e2e_mic PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_dictate_e2e_mic PRIVATE brintle_platform brintle_runtime PkgConfig::X11DESKTOP
    nlohmann_json::nlohmann_json GTest::gtest_main)
  add_dependencies(test_dictate_e2e_mic brintle-dictate brintle-speech)
  foreach(suite BluetoothDefault RemapDefault)
    add_test(NAME dictate.e2e.mic.${suite} COMMAND test_dictate_e2e_mic --gtest_filter=DictateE2EMicrophone.${suite})
    set_tests_properties(dictate.e2e.mic.${suite} PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
      LABELS "integration;dictate;e2e" TIMEOUT 900 PROCESSORS 2)
  endforeach()
endif()
