# File-level backup: constraints and masks, the working set, info extents and the info-map enumerators.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_filter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_workset.cpp)
orv_module_test(orv_fb_workset
  SOURCES tests/workset_filter_test.cpp tests/workset_mask_test.cpp tests/workset_enum_test.cpp
          tests/workset_backup_test.cpp
  LIBS orv_fb platform_testing)
