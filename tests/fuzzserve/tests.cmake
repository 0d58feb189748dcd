# libFuzzer target for the serve command loop (clang, -DBRINTLE_FUZZ=ON).
# Run: <build>/tests/fuzz_serve -max_total_time=60 [corpus dir]
if(BRINTLE_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_serve ${CMAKE_CURRENT_LIST_DIR}/serve_fuzz.cpp)
  target_include_directories(fuzz_serve PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(fuzz_serve PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_serve PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_serve PRIVATE brintle_speech_mlx)
  # Coverage feedback from the code under test, not only from the harness.
  foreach(lib brintle_speech_mlx brintle_session brintle_runtime)
    if(TARGET ${lib})
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  endforeach()
  # A short smoke run from the seed corpus as a test; new inputs go to a
  # scratch corpus in the build tree, never into the source tree.
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/fuzz-serve-corpus)
  add_test(NAME fuzz.serve COMMAND sh -c
    "mkdir -p '${scratch}' && '$<TARGET_FILE:fuzz_serve>' -runs=2000 -max_len=4096 '${scratch}' '${CMAKE_CURRENT_LIST_DIR}/corpus'")
  set_tests_properties(fuzz.serve PROPERTIES LABELS "fuzz" TIMEOUT 600)
endif()
