# The B+ table: object, caching, bound trees, buckets, lookup and enumeration.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_bindable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_bptree_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_bptree_read.cpp)
