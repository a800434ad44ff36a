# Directories and their enumeration.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs1_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_dir_create.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_dir_rename.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_dir_enum.cpp)
