# links: tests.
orv_module_test(app_service_links THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/links_mail_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/links_open_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/links_sign_on_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/links_zip_test.cpp
  LIBS app_service platform_testing
  ENV ORV_URL_ALLOW_HOSTS=127.0.0.1)
if(TARGET app_service_links_tests)
  add_dependencies(app_service_links_tests simmac_usercenterd)
  target_compile_definitions(app_service_links_tests PRIVATE
    USERCENTERD="$<TARGET_FILE:simmac_usercenterd>")
  set_property(TEST app_service_links APPEND PROPERTY LABELS app)
endif()
