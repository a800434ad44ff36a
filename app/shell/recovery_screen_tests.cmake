# target: tests.
# The target screen in process, from its layouts (it calls the main window,
# so it links its code).
orv_qt_test(app_shell_recovery_screen
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/recovery_screen_test.cpp
  LIBS app_shell helper_state_blob platform_testing)
