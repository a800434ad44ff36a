# The job act records' release, names and texts, GUIDs and the run tests.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_records.cpp)
