# Volume start and shutdown, superblocks and the volume-level tables.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_mount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_superblock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_tables.cpp)
