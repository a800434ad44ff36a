# The jobs database: jobs, network shares, notification accounts.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_data.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_data_rows.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_db_data_lists.cpp)

# The tables, statements, rows, lists, imports, exports and the upgrade,
# checked with the sqlite3 program.
orv_module_test(orv_job_data
  SOURCES job/tests/data_rows_test.cpp job/tests/data_lists_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
