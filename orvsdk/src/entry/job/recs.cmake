# The job act records' release, names and texts, GUIDs and the run tests.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_records.cpp)

orv_module_test(orv_job_recs
  SOURCES job/tests/recs_records_test.cpp job/tests/recs_supp_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
