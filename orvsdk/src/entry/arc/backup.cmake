# Backup into a sector archive.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_backup.cpp)
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_stage.cpp)
