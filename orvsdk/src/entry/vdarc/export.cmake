# Export, burning, boot test and conversion into a virtual machine.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcstub1_export.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcsuppop_burn.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcsuppop_export.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcsuppop_export_util.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcsuppop_boottest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcsuppop_convert.cpp
)
target_sources(orv_vdarc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_vdarc_export.cpp)
orv_module_test(orv_vdarc_export_parts
  SOURCES vdarc/tests/export_parts_test.cpp
  LIBS orv_stub1_entry orv_testing platform_testing)
orv_module_test(orv_vdarc_export_tool
  SOURCES vdarc/tests/export_tool_test.cpp
  LIBS orv_testing platform_testing)
if(TARGET orv_vdarc_export_tool_tests)
  target_compile_definitions(orv_vdarc_export_tool_tests PRIVATE
    ORV_VDARC_TOOL="$<TARGET_FILE:orv_vdarc>" ORV_ARC_TOOL="$<TARGET_FILE:orv_arc_tool>")
  add_dependencies(orv_vdarc_export_tool_tests orv_vdarc orv_arc_tool)
endif()
orv_module_test(orv_vdarc_export_acts
  SOURCES vdarc/tests/export_acts_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
