# The volume's allocators, container and integrity state at start.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_volalloc.cpp)

orv_module_test(vozd_refs3_volalloc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/volalloc_start_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
