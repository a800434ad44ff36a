# preferences's tests.

# The window, its toolbar and both panes in process, from their layouts.
orv_qt_test(app_shell_preferences
  SOURCES tests/preferences_window_test.cpp
  LIBS app_shell platform_testing)

# The window through the screen probe, read through AT-SPI with the window
# layer's pictures: the top edge, the theme's radio buttons recolouring both
# windows, the installer's toolbar.
if(TARGET app_screen_probe)
  orv_gui_test(app_shell_preferences_gui SCRIPT tests/preferences_window_gui_test.py
    DEPENDS app_screen_probe)
  set_tests_properties(app_shell_preferences_gui PROPERTIES TIMEOUT 300)
endif()
