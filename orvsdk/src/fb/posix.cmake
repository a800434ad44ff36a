# File-level backup: posix.
# The POSIX file-system objects and the path masks they test against.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_unix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_mask.cpp)
orv_module_test(orv_fb_posix
  SOURCES tests/posix_unix_test.cpp tests/posix_mask_test.cpp tests/posix_cut_test.cpp
  LIBS orv_fb platform_testing)
