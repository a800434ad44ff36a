# The history, network-share, folder and report acts.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_stub1_hist.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_stub1_hist_unc.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_stub1_hist_report.cpp)

orv_module_test(orv_job_histacts
  SOURCES job/tests/histacts_history_test.cpp job/tests/histacts_unc_test.cpp
    job/tests/histacts_report_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
