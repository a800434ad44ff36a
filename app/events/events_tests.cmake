# events: tests. The probe is one run of the application's events.
add_executable(events_probe ${CMAKE_CURRENT_LIST_DIR}/tests/events_probe.cpp)
target_link_libraries(events_probe PRIVATE app_events helper_state_blob platform_testing)
orv_module_test(app_events THREADS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/events_logger_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/events_launch_test.cpp
  LIBS app_events helper_state_blob platform_testing)
add_dependencies(app_events_tests events_probe)
target_compile_definitions(app_events_tests PRIVATE EVENTS_PROBE="$<TARGET_FILE:events_probe>")
if(TEST app_events)
  set_property(TEST app_events APPEND PROPERTY LABELS app)
endif()

# A session through the user-center connection, the support openers and the
# usage events against the user-center stand-in: no credential left behind.
orv_module_test(app_events_secrets THREADS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/kaconn_secrets_test.cpp
  LIBS app_events platform_testing
  ENV SIMMAC_OS_LOG_LEVEL=debug SIMMAC_OS_LOG_PRIVATE_DATA=on ORV_URL_ALLOW_HOSTS=127.0.0.1)
if(TARGET app_events_secrets_tests)
  add_dependencies(app_events_secrets_tests simmac_usercenterd)
  target_compile_definitions(app_events_secrets_tests PRIVATE
    USERCENTERD="$<TARGET_FILE:simmac_usercenterd>")
endif()
