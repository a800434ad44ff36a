# Merge, rearrange and deletion of archives, snapshot storages.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_delete.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_merge.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_rearrange.cpp)
target_sources(orv_arc_tool PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_arc_merge.cpp)
# The merge and rearrange commands and acts on a simulated Mac.
orv_module_test(orv_arc_merge_tool
  SOURCES arc/tests/arc_merge_test.cpp
  LIBS orv_stub1_entry orv_testing platform_testing)
if(TARGET orv_arc_merge_tool_tests)
  target_compile_definitions(orv_arc_merge_tool_tests PRIVATE
    ORV_ARC_TOOL="$<TARGET_FILE:orv_arc_tool>")
  # The entry's simulated-Mac test kit.
  target_include_directories(orv_arc_merge_tool_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  add_dependencies(orv_arc_merge_tool_tests orv_arc_tool vozdfs)
endif()
# The acts called in the test's own engine over a simulated Mac.
orv_module_test(orv_arc_merge_acts
  SOURCES arc/tests/arc_delete_test.cpp
  LIBS orv_stub1_entry orv_testing platform_testing)
if(TARGET orv_arc_merge_acts_tests)
  target_compile_definitions(orv_arc_merge_acts_tests PRIVATE
    ORV_ARC_TOOL="$<TARGET_FILE:orv_arc_tool>")
  target_include_directories(orv_arc_merge_acts_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  add_dependencies(orv_arc_merge_acts_tests orv_arc_tool vozdfs)
endif()
