# The backup-set run of a job: the set decision, retention and the check.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_backup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_backup_vd.cpp)
