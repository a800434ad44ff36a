# B+ table insert, split, delete and merge; undo records, root data, table deletion and the delete queue.
target_sources(vozd_refs PRIVATE refs1_bptree_nodes.cpp refs1_bptree_write.cpp refs1_bptree_undo.cpp)
orv_module_test(vozd_refs_bwrite
  SOURCES tests/bwrite_nodes_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
# The tables of a started engine against a model, and the small changes of a
# table (root data, integrity, deletion, delete queue).
orv_module_test(vozd_refs_bwrite_model
  SOURCES tests/bwrite_model_test.cpp tests/bwrite_table_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
