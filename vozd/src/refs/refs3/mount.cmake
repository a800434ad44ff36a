# Volume start and shutdown, superblocks and the volume-level tables.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_mount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_superblock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_tables.cpp)

orv_module_test(vozd_refs3_mount
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mount_superblock_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/mount_start_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/mount_tables_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
