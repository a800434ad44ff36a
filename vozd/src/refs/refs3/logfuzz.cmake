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
