# kaconn: tests.
orv_module_test(app_service_kaconn THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/kaconn_connection_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/kaconn_provider_test.cpp
  LIBS app_service platform_testing
  ENV SIMMAC_OS_LOG_LEVEL=debug SIMMAC_OS_LOG_PRIVATE_DATA=on)

# Against the user-center stand-in, a process of its own.
orv_module_test(app_service_kaconn_usercenter THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/kaconn_usercenter_test.cpp
  LIBS app_service platform_testing
  ENV SIMMAC_OS_LOG_LEVEL=debug SIMMAC_OS_LOG_PRIVATE_DATA=on ORV_URL_ALLOW_HOSTS=127.0.0.1)
if(TARGET app_service_kaconn_usercenter_tests)
  add_dependencies(app_service_kaconn_usercenter_tests simmac_usercenterd)
  target_compile_definitions(app_service_kaconn_usercenter_tests PRIVATE
    USERCENTERD="$<TARGET_FILE:simmac_usercenterd>")
endif()

# The application's side as a process of its own.
add_executable(kaconn_probe ${CMAKE_CURRENT_LIST_DIR}/tests/kaconn_probe.cpp)
target_link_libraries(kaconn_probe PRIVATE app_service)
set_target_properties(kaconn_probe PROPERTIES OUTPUT_NAME kaconn-probe)

# Through the real helper's request 108, on a sample Mac of this build.
orv_module_test(app_service_kaconn_helper
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/kaconn_helper_test.cpp
  LIBS app_service platform_simmac platform_testing)
if(TARGET app_service_kaconn_helper_tests)
  add_dependencies(app_service_kaconn_helper_tests kaconn_probe larkspanx-helper lkctl
    simmac_installerd simmac_usercenterd vozdfs sim_codesign)
  target_compile_definitions(app_service_kaconn_helper_tests PRIVATE
    KACONN_PROBE="$<TARGET_FILE:kaconn_probe>"
    USERCENTERD="$<TARGET_FILE:simmac_usercenterd>"
    SERVICE_BUILD_DIR="${CMAKE_BINARY_DIR}"
    SERVICE_CODESIGN_TOOL="$<TARGET_FILE:sim_codesign>"
    ORV_MAKER_TEAM="${ORV_MAKER_TEAM}")
endif()
