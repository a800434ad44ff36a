# Volume file access through the file-system library; folder deletion on a partition.
target_sources(orv_stub1 PRIVATE arc/vozd_ops.cpp arc/folder_delete.cpp)

orv_module_test(orv_vozd_ops
  SOURCES arc/tests/vozd_ops_test.cpp arc/tests/folder_delete_test.cpp
  LIBS orv_stub1_testing vozd_enginefile)
