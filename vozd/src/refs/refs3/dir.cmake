# Directories, file objects and enumeration.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_dir_volume.cpp)
