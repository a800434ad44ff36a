# Schema, object and trash tables; table objects the volume produces.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_objtable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_trash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_produce.cpp)

orv_module_test(vozd_refs3_schema
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/schema_schema_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/schema_objtable_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/schema_trash_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/schema_payload_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

# Crafted volume images under the harness's rules, and what it once found.
orv_module_test(vozd_refs3_schema_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/schema_fuzz_inputs_test.cpp
  LIBS vozd_refs orv_testing platform_testing)

# Volume images started read-only and their global tables enumerated
# (clang, libFuzzer; vozd_refs is instrumented by alloc.cmake).
if(ORV_BUILD_FUZZERS)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(vozd_refs3_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/refs3_fuzz.cpp)
    target_compile_options(vozd_refs3_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(vozd_refs3_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(vozd_refs3_fuzz PRIVATE vozd_refs orv_core)
  else()
    message(STATUS "ORV_BUILD_FUZZERS needs clang; the ReFS 3.x volume fuzzer is not built")
  endif()
endif()
