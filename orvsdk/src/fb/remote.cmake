# File-level backup: FTP, SFTP and root-directory objects, and the walks over
# an index node.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_remote.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_infomap_enum.cpp)
