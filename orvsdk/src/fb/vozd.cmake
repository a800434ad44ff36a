# File-level backup: file-system objects over volumes mounted by the file-system library.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fb_vozd.cpp)
orv_module_test(orv_fb_vozd
  SOURCES tests/vozd_objects_test.cpp tests/vozd_ntfs_test.cpp
  LIBS orv_fb orv_testing platform_testing)
