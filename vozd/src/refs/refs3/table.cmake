# The table interface, AVL tables and the failover table.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_avl.cpp)
