# Notification texts, recipients and the message back-end, with mail
# delivery through libcurl.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/zuv/zuv_supp.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zuv/zuv_bo.cpp ${CMAKE_CURRENT_SOURCE_DIR}/zuv/zuv_smtp.cpp)
find_package(CURL REQUIRED)
target_link_libraries(orv_stub1_entry PRIVATE CURL::libcurl)

orv_module_test(orv_zuv_supp
  SOURCES zuv/tests/supp_smtp_test.cpp zuv/tests/supp_texts_test.cpp
    zuv/tests/supp_send_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
