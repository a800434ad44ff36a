# Directories, file objects and enumeration.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_dir_create.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_dir_enum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_dir_rename.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_dir_volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_file.cpp)
