# controls: tests.
# The size boxes and the slider cells in process, under Qt's offscreen
# platform.
find_package(Qt6 REQUIRED COMPONENTS Test)
orv_qt_test(app_shell_resize_controls
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/resize_controls_test.cpp
  LIBS app_shell platform_testing Qt6::Test)
