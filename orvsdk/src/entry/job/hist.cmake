# The history and report databases.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_history.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_report.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_hist_stmt.cpp)

orv_module_test(orv_job_hist
  SOURCES job/tests/hist_history_test.cpp job/tests/hist_report_test.cpp
    job/tests/hist_cut_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
