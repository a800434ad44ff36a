# The backup-set run of a job: the set decision, retention and the check.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_backup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_backup_vd.cpp)

orv_module_test(orv_job_backup
  SOURCES job/tests/backup_run_test.cpp job/tests/backup_days_test.cpp
    job/tests/backup_engine_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
