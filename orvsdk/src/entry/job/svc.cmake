# The job database service functions and the job support over them.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_service.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_jdb.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_history.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_archive.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_get.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_zuv_stand.cpp)
