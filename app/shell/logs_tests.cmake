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

# The save-logs sheet through the whole program with the fake helper, the
# save panel typed into by keyboard; the about window through the probe.
if(TARGET larkspanx_test AND TARGET app_screen_probe AND TARGET simmac_tool)
  orv_gui_test(app_shell_logs_gui SCRIPT tests/logs_window_gui_test.py
    DEPENDS larkspanx_test app_screen_probe simmac_tool
    ENV ORV_BUILD=${CMAKE_BINARY_DIR})
  set_tests_properties(app_shell_logs_gui PROPERTIES TIMEOUT 600)
endif()
