# File-level backup: maps (the index of a backup) and the objects stored in a backup.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_fimap.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_backup_objects.cpp)

orv_module_test(orv_fb_maps
  SOURCES tests/maps_fimap_test.cpp tests/maps_backup_objects_test.cpp tests/maps_storage_test.cpp
  LIBS orv_fb platform_testing)
