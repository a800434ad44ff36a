# Notification texts, recipients and the message back-end.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/zuv/zuv_supp.cpp)
