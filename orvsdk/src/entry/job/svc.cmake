# The job database service functions and the job support over them.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job_service.cpp)
