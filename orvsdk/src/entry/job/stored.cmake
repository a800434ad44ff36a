# The stored forms of job records.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored_vd.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored_zuv.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_stored_wipe.cpp)
