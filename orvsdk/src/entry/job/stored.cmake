# The stored forms of job records.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored_vd.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored_zuv.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored_wipe.cpp)

# Round trips, golden offsets, refusals and secrets of every stored record.
orv_module_test(orv_job_stored
  SOURCES job/tests/stored_records_test.cpp job/tests/stored_vd_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
