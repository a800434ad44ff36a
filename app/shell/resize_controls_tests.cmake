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

# The text layers on a screen of two device pixels per point.
add_test(NAME app_shell_resize_controls_scale2 COMMAND app_shell_resize_controls_tests
  --gtest_filter=ResizeControlsSize.TextLayersFollowTheWindowsScale)
set_tests_properties(app_shell_resize_controls_scale2 PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen;QT_SCALE_FACTOR=2;LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0"
  ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::suppressions=${ORV_APPKIT_ASAN_SUPP}")
