# The allocator; the fuzz harness.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs1_alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_alloc_region.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_alloc_search.cpp)

orv_module_test(vozd_refs_alloc
  SOURCES tests/alloc_region_test.cpp tests/alloc_volume_test.cpp
  LIBS vozd_refs orv_testing platform_testing)

# Crafted engine images under the harness's rules, and what it once found.
orv_module_test(vozd_refs_alloc_fuzz
  SOURCES tests/alloc_fuzz_inputs_test.cpp
  LIBS vozd_refs orv_testing platform_testing)

# Starts of crafted engine images (clang, libFuzzer).
if(ORV_BUILD_FUZZERS)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(vozd_refs PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    add_executable(vozd_refs1_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/refs1_fuzz.cpp)
    target_compile_options(vozd_refs1_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(vozd_refs1_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(vozd_refs1_fuzz PRIVATE vozd_refs orv_core)
  else()
    message(STATUS "ORV_BUILD_FUZZERS needs clang; the ReFS 1.x fuzzer is not built")
  endif()
endif()
