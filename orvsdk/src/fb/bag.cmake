# File-level backup: bag.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_bag.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_progress.cpp)
