# brintle-speech as the host runs it: a private PulseAudio server that each
# test starts, the real PocketSphinx with Debian's en-US model.
find_program(BRINTLE_PULSEAUDIO pulseaudio)
if(BRINTLE_PULSEAUDIO AND TARGET brintle-speech)
  add_executable(test_speech_process ${CMAKE_CURRENT_LIST_DIR}/speech_program_test.cpp)
  target_include_directories(test_speech_process PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_speech_process PRIVATE brintle_platform GTest::gtest_main)
  add_dependencies(test_speech_process brintle-speech)
  foreach(suite SpeechListen SpeechCommands)
    add_test(NAME speech.process.${suite} COMMAND test_speech_process --gtest_filter=${suite}.*)
    set_tests_properties(speech.process.${suite} PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
      LABELS "integration;pulse" TIMEOUT 1800)
  endforeach()
  # Dictation in real time: the program decodes while the recording plays
  # (about a third of a core idle) beside its audio server and the pacing
  # writer; ctest keeps two processors for it.
  set_tests_properties(speech.process.SpeechListen PROPERTIES PROCESSORS 2)
endif()
