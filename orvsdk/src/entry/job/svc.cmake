# The job database service functions and the job support over them.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_service.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_jdb.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_history.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_archive.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_get.cpp)

# The service, the job support and the history entries over real database
# files, checked with sqlite3.
orv_module_test(orv_job_svc
  SOURCES job/tests/svc_service_test.cpp job/tests/svc_support_test.cpp
          job/tests/svc_history_test.cpp job/tests/svc_get_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
