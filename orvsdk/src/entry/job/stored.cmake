# The stored forms of job records.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored_vd.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored_zuv.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored_wipe.cpp)

# Round trips, golden offsets, refusals and secrets of every stored record.
orv_module_test(orv_job_stored
  SOURCES job/tests/stored_records_test.cpp job/tests/stored_vd_test.cpp
          job/tests/stored_model_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)

# The readers of stored job records and of the control records from a
# fuzzer: a fixed budget as a test under the sanitizers; a libFuzzer target
# besides in a fuzzer build.
orv_module_test(orv_job_records_fuzz
  SOURCES job/tests/stored_fuzz.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
if(ORV_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(orv_job_records_libfuzz ${CMAKE_CURRENT_SOURCE_DIR}/job/tests/stored_fuzz.cpp)
  target_compile_definitions(orv_job_records_libfuzz PRIVATE ORV_LIBFUZZER=1)
  target_compile_options(orv_job_records_libfuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(orv_job_records_libfuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(orv_job_records_libfuzz PRIVATE orv_stub1_entry platform_testing)
  if(ORV_BUILD_TESTS)
    add_test(NAME orv_job_records_libfuzzer COMMAND orv_job_records_libfuzz -seed=1 -runs=20000)
  endif()
endif()
