# The job databases' common core: open, control record, lock, move aside.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_process.cpp)
