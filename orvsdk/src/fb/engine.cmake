# File-level backup: the engine object, the sector-archive storage and the engine services.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_engine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_sector_storage.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_services.cpp)

orv_module_test(orv_fb_engine
  SOURCES tests/engine_object_test.cpp tests/engine_delete_test.cpp
          tests/engine_sector_test.cpp tests/engine_record_test.cpp
          tests/engine_cut_test.cpp tests/engine_run_test.cpp
  LIBS orv_fb platform_testing)
