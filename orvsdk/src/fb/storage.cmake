# File-level backup: storage.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_backup_password.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_backup_storage.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_backup_storage_records.cpp)

orv_module_test(orv_fb_storage
  SOURCES tests/storage_password_test.cpp tests/storage_backup_test.cpp
          tests/storage_chain_test.cpp tests/storage_damage_test.cpp tests/storage_cut_test.cpp
          tests/storage_copy_test.cpp
  LIBS orv_fb platform_testing)
