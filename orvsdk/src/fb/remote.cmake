# File-level backup: FTP, SFTP and root-directory objects, and the walks over
# an index node.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_remote.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_infomap_enum.cpp)
orv_module_test(orv_fb_remote
  SOURCES tests/remote_objects_test.cpp tests/remote_infomap_test.cpp
  LIBS orv_fb platform_testing)
