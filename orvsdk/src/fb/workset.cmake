# File-level backup: constraints and masks, the working set, info extents and the info-map enumerators.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_filter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_workset.cpp)
