# chat's tests: the page, its token and files, the messages (no engine);
# then the chat in a real engine against a local widget host over TLS
# (a Chromium per program: run with -j2).
orv_qt_test(app_support_chat
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/chat_page_test.cpp
  LIBS app_support platform_testing)
if(TARGET app_support_chat_tests)
  set_property(TEST app_support_chat APPEND PROPERTY LABELS app)
endif()
orv_qt_test(app_support_chat_web
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/chat_web_test.cpp
  LIBS app_support platform_testing
  ENV ORV_URL_ALLOW_HOSTS=127.0.0.1
      LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tests/chat_leaks.supp:print_suppressions=0)
if(TARGET app_support_chat_web_tests)
  add_dependencies(app_support_chat_web_tests simmac_usercenterd)
  target_compile_definitions(app_support_chat_web_tests PRIVATE
    USERCENTERD="$<TARGET_FILE:simmac_usercenterd>")
  set_property(TEST app_support_chat_web APPEND PROPERTY LABELS app)
endif()
