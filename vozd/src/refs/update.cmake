# The tree update at checkpoint, the schema table and the object table.
target_sources(vozd_refs PRIVATE refs1_bptree_update.cpp refs1_schema.cpp refs1_objtable.cpp)
orv_module_test(vozd_refs_update
  SOURCES tests/update_records_test.cpp tests/update_schema_test.cpp tests/update_tree_test.cpp
          tests/update_cut_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
