# File-level backup: paths.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fbpath.cpp)
orv_module_test(orv_fb_paths SOURCES tests/paths_test.cpp LIBS orv_fb)
