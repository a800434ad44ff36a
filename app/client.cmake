# The helper client and the installer session.
list(APPEND APP_CLIENT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/lk_helper_client.cpp)
list(APPEND APP_CLIENT_LIBS mcom platform_appkit platform_cf platform_dispatch platform_mach
  platform_servicemgmt platform_syslog)
list(APPEND APP_CLIENT_TESTS tests/client_helper_test.cpp)
list(APPEND APP_CLIENT_TEST_LIBS platform_testing)
