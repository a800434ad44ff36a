# The table base, the AVL tables and the B+ table's layout, lookup and enumeration.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs1_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_avl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_bptree_read.cpp)

orv_module_test(vozd_refs_bread
  SOURCES tests/bread_tables_test.cpp tests/bread_bptree_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
