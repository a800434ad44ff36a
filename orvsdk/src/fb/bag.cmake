# File-level backup: bag.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_bag.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_progress.cpp)

orv_module_test(orv_fb_bag
  SOURCES tests/bag_property_test.cpp tests/bag_log_test.cpp tests/bag_progress_test.cpp
  LIBS orv_fb orv_stub1 orvengine_zodure)
