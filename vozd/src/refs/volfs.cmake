# The mount's object steps, open objects and the volume queries.
target_sources(vozd_refs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/refs1_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_open_mount.cpp ${CMAKE_CURRENT_LIST_DIR}/refs1_open_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_open_records.cpp ${CMAKE_CURRENT_LIST_DIR}/refs1_open_system.cpp)
orv_module_test(vozd_refs_volfs SOURCES tests/volfs_queries_test.cpp tests/volfs_mount_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
orv_module_test(vozd_refs_teardown SOURCES tests/teardown_test.cpp LIBS vozd_refs orv_testing
  platform_testing)
