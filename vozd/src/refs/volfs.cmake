# The mount's object steps, open objects and the volume queries.
target_sources(vozd_refs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/refs1_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_open_mount.cpp ${CMAKE_CURRENT_LIST_DIR}/refs1_open_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_open_records.cpp ${CMAKE_CURRENT_LIST_DIR}/refs1_open_system.cpp)
orv_module_test(vozd_refs_volfs SOURCES tests/volfs_queries_test.cpp tests/volfs_mount_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
orv_module_test(vozd_refs_teardown SOURCES tests/teardown_test.cpp LIBS vozd_refs orv_testing
  platform_testing)

# Free space and full volumes: space freed comes back at a flush, the free
# count follows what is allocated, and a full volume stays usable.
orv_module_test(vozd_refs_space SOURCES tests/space_test.cpp
  LIBS vozd_refs vozd_facade orv_testing platform_testing)
if(TARGET vozd_refs_space_tests)
  target_compile_definitions(vozd_refs_space_tests PRIVATE VOZDFS_PATH="$<TARGET_FILE:vozdfs>")
  add_dependencies(vozd_refs_space_tests vozdfs)
endif()
