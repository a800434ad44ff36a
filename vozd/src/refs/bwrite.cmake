# B+ table insert, split, delete and merge; undo records, root data, table deletion and the delete queue.
target_sources(vozd_refs PRIVATE refs1_bptree_nodes.cpp refs1_bptree_write.cpp refs1_bptree_undo.cpp)
orv_module_test(vozd_refs_bwrite
  SOURCES tests/bwrite_nodes_test.cpp
  LIBS vozd_refs_testing)
