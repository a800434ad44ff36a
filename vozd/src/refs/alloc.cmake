# The allocator; the fuzz harness.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs1_alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_alloc_region.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_alloc_search.cpp)

orv_module_test(vozd_refs_alloc
  SOURCES tests/alloc_region_test.cpp
  LIBS vozd_refs_testing)
