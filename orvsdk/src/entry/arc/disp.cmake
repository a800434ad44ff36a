# The archive act dispatcher, handles and browsing.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arcstub1.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_handles.cpp)

# Archive handles and browsing through the dispatcher; the record-length
# table of the sector-archive acts.
orv_module_test(orv_arc_handles
  SOURCES arc/tests/arc_handles_test.cpp arc/tests/arc_dispatch_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing orv_testing)

# Random records of random lengths for every sector-archive act and the
# incremental acts through the public entry, a fixed budget.
orv_module_test(orv_arc_acts_fuzz
  SOURCES arc/fuzz/arc_acts_fuzz.cpp
  LIBS orv_stub1_entry orv_stub1_testing orv_testing)

# orv_arc chain and deps.
target_sources(orv_arc_tool PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_arc_chain.cpp)
orv_module_test(orv_arc_chain_tool
  SOURCES arc/tests/orv_arc_chain_test.cpp
  LIBS orv_testing platform_testing)
if(TARGET orv_arc_chain_tool_tests)
  target_compile_definitions(orv_arc_chain_tool_tests PRIVATE
    ORV_ARC_TOOL="$<TARGET_FILE:orv_arc_tool>")
  add_dependencies(orv_arc_chain_tool_tests orv_arc_tool)
endif()
