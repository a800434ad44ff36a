# The job run acts.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_stub1_run.cpp)

orv_module_test(orv_job_run
  SOURCES job/tests/run_acts_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
