# VHD and VHDX images as archives; the incremental backup acts.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_incr.cpp)
target_sources(orv_arc_tool PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_arc_image.cpp)
# orv_arc ls and cat over a partition of a VHD or VHDX image.
orv_module_test(orv_arc_image_tool
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/orv_arc_image_test.cpp
  LIBS orv_testing platform_testing)
if(TARGET orv_arc_image_tool_tests)
  target_compile_definitions(orv_arc_image_tool_tests PRIVATE
    ORV_ARC_TOOL="$<TARGET_FILE:orv_arc_tool>")
  add_dependencies(orv_arc_image_tool_tests orv_arc_tool)
endif()
# The incremental backup acts.
orv_module_test(orv_arc_incr
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/arc/tests/arc_incr_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing orv_testing)
