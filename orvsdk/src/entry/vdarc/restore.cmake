# The restore acts.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcstub1_restore.cpp
)
target_sources(orv_vdarc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_vdarc_restore.cpp)

# orv_vdarc restore on a simulated Mac, against the checkers and sfdisk.
orv_module_test(orv_vdarc_restore_tool
  SOURCES vdarc/tests/restore_tool_test.cpp vdarc/tests/restore_chain_test.cpp
  LIBS orv_testing platform_testing)
if(TARGET orv_vdarc_restore_tool_tests)
  target_compile_definitions(orv_vdarc_restore_tool_tests PRIVATE
    ORV_VDARC_TOOL="$<TARGET_FILE:orv_vdarc>")
  target_include_directories(orv_vdarc_restore_tool_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  add_dependencies(orv_vdarc_restore_tool_tests orv_vdarc vozdfs)
endif()

# The restore acts' record checks through the act table.
orv_module_test(orv_vdarc_restore_acts
  SOURCES vdarc/tests/restore_acts_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing orv_testing)
