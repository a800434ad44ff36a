# The engine services the file-level backup reaches from below: sector
# archives as block devices, and acts.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fbact/fb_services.cpp)

# A sector archive made by orv_arc read through the sector-archive storage.
orv_module_test(orv_fb_services
  SOURCES fbact/tests/services_sector_test.cpp
  LIBS orv_stub1_entry orv_testing platform_testing)
if(TARGET orv_fb_services_tests)
  target_compile_definitions(orv_fb_services_tests PRIVATE
    ORV_ARC_TOOL="$<TARGET_FILE:orv_arc_tool>")
  target_include_directories(orv_fb_services_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  add_dependencies(orv_fb_services_tests orv_arc_tool vozdfs)
endif()
