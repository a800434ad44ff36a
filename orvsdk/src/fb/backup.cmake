# File-level backup: the backup object: backup, estimate, restore and their log.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fb_filebackup.cpp)
