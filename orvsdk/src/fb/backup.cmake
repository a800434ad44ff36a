# File-level backup: the backup object: backup, estimate, restore and their log.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fb_filebackup.cpp)

orv_module_test(orv_fb_backup
  SOURCES tests/backup_walk_test.cpp tests/backup_run_test.cpp tests/backup_cut_test.cpp
  LIBS orv_fb platform_testing)
