# Checksum families, key rules, key ranges and reserved pools.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_checksum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_checksum_volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_keys_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_keyrange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_keyrange_ctx.cpp)
# The families and the key rules read fields of the volume and the table
# without a dynamic type check, so that the tool and the volume-free tests
# link them without the volume's and the tables' code.
if(ORV_SANITIZE)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/refs3_checksum_volume.cpp
    ${CMAKE_CURRENT_LIST_DIR}/refs3_keys_rules.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=vptr")
endif()
orv_module_test(vozd_refs3_sums
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sums_checksum_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sums_tool_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sums_keys_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sums_keyrange_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
orv_module_test(vozd_refs3_sums_volume
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sums_volume_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

# Crafted metadata pages under the harness's rules, and what it once found.
orv_module_test(vozd_refs3_sums_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sums_fuzz_inputs_test.cpp
  LIBS vozd_refs orv_testing platform_testing)

# Metadata pages and buckets, checked, searched and enumerated (clang,
# libFuzzer; vozd_refs is instrumented by alloc.cmake).
if(ORV_BUILD_FUZZERS)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(vozd_refs3_page_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/refs3_page_fuzz.cpp)
    target_compile_options(vozd_refs3_page_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(vozd_refs3_page_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(vozd_refs3_page_fuzz PRIVATE vozd_refs orv_core)
  else()
    message(STATUS "ORV_BUILD_FUZZERS needs clang; the ReFS 3.x page fuzzer is not built")
  endif()
endif()
