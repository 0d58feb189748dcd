# Process-level tests of the brintle-speech-mlx program: the real binary is
# started as a child process and driven like the host (arguments, standard
# input, signals), its JSON lines and exit status checked.
add_executable(test_speech_mlx_process ${CMAKE_CURRENT_LIST_DIR}/mlx_cli_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mlx_bounds_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mlx_transcribe_test.cpp)
target_include_directories(test_speech_mlx_process PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_speech_mlx_process PRIVATE GTest::gtest_main nlohmann_json::nlohmann_json Threads::Threads PkgConfig::SNDFILE)
if(TARGET brintle-speech-mlx)
  add_dependencies(test_speech_mlx_process brintle-speech-mlx)
endif()
# One entry per suite (add_test keeps the list-valued environment intact,
# which gtest_discover_tests does not). The bounds suites feed hostile input to
# each entry point (serve lines, model directories, the standard input of
# listen) and signals at each phase, every case under time and memory bounds.
foreach(suite MlxCli MlxCliModel MlxTranscribe HostileServeLines HostileModelDirectories HostileListenInput SignalsAtEachPhase)
  add_test(NAME speech_mlx.process.${suite} COMMAND test_speech_mlx_process --gtest_filter=${suite}.*)
  set_tests_properties(speech_mlx.process.${suite} PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
    LABELS "integration;speech_mlx" TIMEOUT 600)
endforeach()
