# The job databases' common core: open, control record, lock, move aside.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_process.cpp)

# The core against the sqlite3 tool, its lock between processes and the
# process tests.
orv_module_test(orv_job_core
  SOURCES job/tests/core_db_test.cpp job/tests/core_lock_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
