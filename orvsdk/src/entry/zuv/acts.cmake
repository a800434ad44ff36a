# The notification and report acts.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/zuv/zuv_stub1.cpp)
