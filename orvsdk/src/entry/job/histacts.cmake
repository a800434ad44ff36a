# The history, network-share, folder and report acts.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_stub1_hist.cpp)
