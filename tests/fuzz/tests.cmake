# Fuzz targets for parsers of outside input.
#
# Every build: the seed corpus (and crash reproducers added to it) replayed
# through the fuzz target by a plain driver.
# Clang with -DBRINTLE_FUZZ=ON: the libFuzzer binary fuzz_safetensors (ASan +
# UBSan, the parser instrumented for coverage) and a bounded run of it as a test.
set(BRINTLE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

add_executable(safetensors_corpus_replay ${BRINTLE_FUZZ_DIR}/safetensors_fuzz.cpp ${BRINTLE_FUZZ_DIR}/safetensors_replay_main.cpp)
target_link_libraries(safetensors_corpus_replay PRIVATE brintle_compute)
add_test(NAME safetensors_corpus_replay COMMAND safetensors_corpus_replay ${BRINTLE_FUZZ_DIR}/corpus/safetensors)
set_tests_properties(safetensors_corpus_replay PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}" LABELS "fuzz")

if(BRINTLE_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The parser's own source is compiled into the target with coverage
  # instrumentation (its object then wins over the library's copy).
  add_executable(fuzz_safetensors ${BRINTLE_FUZZ_DIR}/safetensors_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/compute/safetensors.cpp)
  target_compile_options(fuzz_safetensors PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_safetensors PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_safetensors PRIVATE brintle_compute)
  # Bounded: a fixed number of runs. New inputs go to the first directory (a
  # scratch one in the build tree), the seeds are only read.
  set(BRINTLE_FUZZ_SCRATCH ${CMAKE_CURRENT_BINARY_DIR}/fuzz_safetensors_corpus)
  file(MAKE_DIRECTORY ${BRINTLE_FUZZ_SCRATCH})
  add_test(NAME fuzz_safetensors_runs
           COMMAND fuzz_safetensors -runs=20000 -max_len=4096 -seed=1 ${BRINTLE_FUZZ_SCRATCH} ${BRINTLE_FUZZ_DIR}/corpus/safetensors)
  set_tests_properties(fuzz_safetensors_runs PROPERTIES LABELS "fuzz" TIMEOUT 300)
endif()
