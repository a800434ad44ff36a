# The history and report databases.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_history.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_report.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_hist_stmt.cpp)
