# Backup into a sector archive.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_backup.cpp)
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_stage.cpp)
# Acts 274 and 297 on a simulated Mac.
orv_module_test(orv_arc_backup_acts
  SOURCES arc/tests/arc_backup_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing)
