# The full backup and the increment acts, the table of the range.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarc_services.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcstub1.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcstub1_backup_common.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcstub1_backup_place.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcstub1_incr.cpp
)
target_sources(orv_vdarc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_vdarc_backup.cpp)

# Acts 833 and 834 at the entry: record lengths, virtual mode, refusals,
# drive sizes and the place a new archive is made in.
orv_module_test(orv_vdarc_backup_acts
  SOURCES vdarc/tests/backup_acts_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing)

# orv_vdarc backup and increment of a simulated Mac's disk0.
orv_module_test(orv_vdarc_backup_tool
  SOURCES vdarc/tests/backup_tool_test.cpp
  LIBS orv_testing platform_testing)
if(TARGET orv_vdarc_backup_tool_tests)
  target_compile_definitions(orv_vdarc_backup_tool_tests PRIVATE
    ORV_VDARC_TOOL="$<TARGET_FILE:orv_vdarc>")
  add_dependencies(orv_vdarc_backup_tool_tests orv_vdarc vozdfs)
endif()
