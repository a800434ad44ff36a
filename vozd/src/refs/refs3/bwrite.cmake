# The B+ table: insert, split, update, delete, merge; creation, deletion, object records, dirty ranges.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_bucket_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_bptree_write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_bptree_merge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_bptree_undo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_bptree_table.cpp)

orv_module_test(vozd_refs3_bwrite
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/bwrite_bucket_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/bwrite_model_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/bwrite_table_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

