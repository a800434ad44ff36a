# Chain management and the management acts.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarc_directory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcstub1_manage.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcsuppop_chain.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcsuppop_chain_merge.cpp
)
target_sources(orv_vdarc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_vdarc_chain.cpp)

# The chain commands over qemu-made chains and over a chain of acts 833
# and 834 on a simulated Mac.
orv_module_test(orv_vdarc_chain_tool
  SOURCES vdarc/tests/chain_tool_test.cpp vdarc/tests/chain_backup_test.cpp
  LIBS orv_stub1_entry orv_testing platform_testing)
if(TARGET orv_vdarc_chain_tool_tests)
  target_compile_definitions(orv_vdarc_chain_tool_tests PRIVATE
    ORV_VDARC_TOOL="$<TARGET_FILE:orv_vdarc>")
  target_include_directories(orv_vdarc_chain_tool_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  add_dependencies(orv_vdarc_chain_tool_tests orv_vdarc vozdfs)
endif()

# The chain operations and acts inside the engine.
orv_module_test(orv_vdarc_chain_ops
  SOURCES vdarc/tests/chain_ops_test.cpp
  LIBS orv_stub1_entry orv_testing platform_testing)
if(TARGET orv_vdarc_chain_ops_tests)
  target_compile_definitions(orv_vdarc_chain_ops_tests PRIVATE
    ORV_VDARC_TOOL="$<TARGET_FILE:orv_vdarc>")
  add_dependencies(orv_vdarc_chain_ops_tests orv_vdarc)
endif()
