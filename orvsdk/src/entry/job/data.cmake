# The jobs database: jobs, network shares, notification accounts.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_data.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_data_rows.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_data_lists.cpp)
