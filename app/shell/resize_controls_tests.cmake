# controls: tests.
# The size boxes and the slider cells in process, under Qt's offscreen
# platform.
find_package(Qt6 REQUIRED COMPONENTS Test)
orv_qt_test(app_shell_resize_controls
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/resize_controls_test.cpp
  LIBS app_shell platform_testing Qt6::Test)

# The boxes in a real X window through the screen probe: typed with
# xdotool, read through AT-SPI and the help manager's record.
if(TARGET app_screen_probe)
  orv_gui_test(app_shell_resize_controls_gui SCRIPT tests/resize_controls_gui_test.py
    DEPENDS app_screen_probe)
endif()
