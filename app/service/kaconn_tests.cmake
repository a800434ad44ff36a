# kaconn: tests.
orv_module_test(app_service_kaconn THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/kaconn_connection_test.cpp
  LIBS app_service platform_testing
  ENV SIMMAC_OS_LOG_LEVEL=debug SIMMAC_OS_LOG_PRIVATE_DATA=on)
if(TARGET app_service_kaconn_tests)
  set_property(TEST app_service_kaconn APPEND PROPERTY LABELS app)
endif()
