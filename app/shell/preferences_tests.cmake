# preferences's tests.

# The window, its toolbar and both panes in process, from their layouts.
orv_qt_test(app_shell_preferences
  SOURCES tests/preferences_window_test.cpp
  LIBS app_shell platform_testing)
