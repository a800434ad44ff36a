# The volume-log harness's rules over crafted inputs and what the harness
# found (fuzz/regress-log); the harness itself (clang, libFuzzer).
orv_module_test(vozd_refs3_logfuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/log_fuzz_inputs_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log3_writer.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(ORV_BUILD_FUZZERS)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(vozd_refs3_log_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/refs3_log_fuzz.cpp)
    target_compile_options(vozd_refs3_log_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(vozd_refs3_log_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(vozd_refs3_log_fuzz PRIVATE vozd_refs orv_core)
  else()
    message(STATUS "ORV_BUILD_FUZZERS needs clang; the ReFS 3.x volume-log fuzzer is not built")
  endif()
endif()

# The corpus cases added with the harness run as two ctest entries of their
# own (the corpus entry takes the others), so that each stays short.
if(TEST vozd_refs3_corpus)
  set(_logfuzz_copies
      "Cases/*/log_*:Cases/*/superblock_second_*:Cases/*/superblock_third_*:Cases/*/checkpoint_older_*")
  set(_logfuzz_sealed "Cases/*/bucket_*:Cases/*/run_past_*:Cases/*/directory_*")
  set_property(TEST vozd_refs3_corpus APPEND PROPERTY ENVIRONMENT
               "GTEST_FILTER=-${_logfuzz_copies}:${_logfuzz_sealed}")
  add_test(NAME vozd_refs3_corpus_logs COMMAND vozd_refs3_corpus_tests)
  set_tests_properties(vozd_refs3_corpus_logs PROPERTIES ENVIRONMENT
                       "GTEST_FILTER=${_logfuzz_copies}")
  add_test(NAME vozd_refs3_corpus_sealed COMMAND vozd_refs3_corpus_tests)
  set_tests_properties(vozd_refs3_corpus_sealed PROPERTIES ENVIRONMENT
                       "GTEST_FILTER=${_logfuzz_sealed}")
endif()
