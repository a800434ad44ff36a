# logs: tests.
# The archive's road, the about and save-logs windows in process.
orv_qt_test(app_shell_logs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/logs_archive_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/logs_windows_test.cpp
  LIBS app_shell platform_testing)
target_compile_definitions(app_shell_logs_tests PRIVATE
  LOGS_LRELEASE="${ORV_LRELEASE}"
  LOGS_LAYOUTS="${CMAKE_CURRENT_LIST_DIR}/resources"
  LOGS_STRINGS="${CMAKE_CURRENT_LIST_DIR}/resources/en.lproj")
