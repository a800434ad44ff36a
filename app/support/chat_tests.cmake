# chat's tests: the page, its token and files, the messages (no engine);
# then the chat in a real engine against a local widget host over TLS
# (a Chromium per program: run with -j2).
orv_qt_test(app_support_chat
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/chat_page_test.cpp
  LIBS app_support platform_testing)
if(TARGET app_support_chat_tests)
  set_property(TEST app_support_chat APPEND PROPERTY LABELS app)
endif()
