# The security descriptor store and the file system's start.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_security.cpp)
