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
