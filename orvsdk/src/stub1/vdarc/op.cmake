# Virtual-drive archives: the task log, command hook and locks, connection and integrity check, new index files, registration.
target_sources(orv_stub1 PRIVATE
  vdarc/vdarcsuppop_log.cpp
  vdarc/vdarcsupp_sync.cpp
  vdarc/vdarcsupp_jobs.cpp
  vdarc/vdarcsuppop_check.cpp
  vdarc/vdarccore_index.cpp
  vdarc/vdarcsupp_db.cpp
  vdarc/vdarcsupp_db_arc.cpp
  vdarc/vdarccore_index_arc.cpp
  vdarc/vdarcsuppop_check_arc.cpp
  vdarc/vdarccore_index_build.cpp)
# The backup commands start through the simulated Mac's process runner.
target_link_libraries(orv_stub1 PRIVATE platform_tools)

orv_module_test(orv_vdarc_op
  SOURCES
    vdarc/tests/op_log_test.cpp
    vdarc/tests/op_sync_test.cpp
    vdarc/tests/op_check_test.cpp
    vdarc/tests/op_index_test.cpp
    vdarc/tests/op_db_test.cpp
    vdarc/tests/op_integrity_test.cpp
  LIBS orv_stub1_testing vozd_enginefile)
