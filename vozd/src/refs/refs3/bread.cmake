# The B+ table: object, caching, bound trees, buckets, lookup and enumeration.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_bindable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_bptree_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_bptree_read.cpp)

orv_module_test(vozd_refs3_bread
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/bread_records_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/bread_lookup_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
