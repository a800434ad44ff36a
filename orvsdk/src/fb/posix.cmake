# File-level backup: posix.
# The POSIX file-system objects and the path masks they test against.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_unix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_mask.cpp)
