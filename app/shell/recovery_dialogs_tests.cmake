# recdlg: tests.

# The sheets and screens in process, from their layouts (they reach the
# main window, so they link its code).
orv_qt_test(app_shell_recovery_dialogs
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/recovery_dialogs_test.cpp
  LIBS app_shell helper_state_blob platform_testing)
