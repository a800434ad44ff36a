# Volume file access and folder deletion: the tool commands.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_folder.cpp)

orv_module_test(orv_arc_folder
  SOURCES arc/tests/arc_folder_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing vozd_enginefile)

target_sources(orv_arc_tool PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_arc_vol.cpp)
orv_module_test(orv_arc_vol_tool
  SOURCES tests/orv_arc_vol_test.cpp
  LIBS orv_testing platform_testing)
if(TARGET orv_arc_vol_tool_tests)
  target_compile_definitions(orv_arc_vol_tool_tests PRIVATE
    ORV_ARC_TOOL="$<TARGET_FILE:orv_arc_tool>")
  add_dependencies(orv_arc_vol_tool_tests orv_arc_tool vozdfs)
endif()
