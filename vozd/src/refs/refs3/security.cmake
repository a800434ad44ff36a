# The security descriptor store and the file system's start.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_security.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_security_record.cpp)

orv_module_test(vozd_refs3_security_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/security_store_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_init_mount
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/init_mount_test.cpp
  LIBS vozd_refs3_testing vozd_facade vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_security_record
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/security_record_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
