# Directories and their enumeration.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs1_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_dir_create.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_dir_rename.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_dir_enum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs_dir_bookmarks.cpp)

orv_module_test(vozd_refs_dir
  SOURCES tests/dir_ops_test.cpp tests/dir_enum_test.cpp
  LIBS vozd_refs orv_testing platform_testing)

# Power cuts during directory changes, every cut point.
orv_module_test(vozd_refs_dir_cut
  SOURCES tests/dir_cut_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
