# Restore from a sector archive.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_restore.cpp)
# Acts 272 and 273 over disk images, checked with sfdisk, sgdisk and the FAT
# tools.
orv_module_test(orv_arc_restore_acts
  SOURCES arc/tests/arc_restore_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing orv_restart)
