# The job acts' shared log and record check, and the acts that keep stored
# jobs.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_acts_kit.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_stub1.cpp)

orv_module_test(orv_job_acts
  SOURCES job/tests/acts_kit_test.cpp job/tests/acts_jobs_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
