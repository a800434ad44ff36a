# launch: tests.
# The delegate's rules in process.
orv_qt_test(app_shell_launch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/launch_delegate_test.cpp
          ${ORV_APPKIT_TESTS_DIR}/controls_app_env.cpp
  LIBS app_shell platform_testing)
