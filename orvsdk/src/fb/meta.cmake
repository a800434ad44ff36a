# File-level backup: meta.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fb_storage.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/fb_copy.cpp)

orv_module_test(orv_fb_meta
  SOURCES tests/meta_storage_test.cpp tests/meta_copy_test.cpp tests/meta_roundtrip_test.cpp
  LIBS orv_fb platform_testing)
