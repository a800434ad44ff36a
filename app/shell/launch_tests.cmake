# launch: tests.
# The delegate's rules in process.
orv_qt_test(app_shell_launch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/launch_delegate_test.cpp
          ${ORV_APPKIT_TESTS_DIR}/controls_app_env.cpp
  LIBS app_shell platform_testing)

# The launch table and quitting through the whole program with the fake
# helper.
if(TARGET larkspanx_test AND TARGET simmac_tool)
  orv_gui_test(app_shell_launch_gui SCRIPT tests/launch_gui_test.py
    DEPENDS larkspanx_test simmac_tool
    ENV ORV_BUILD=${CMAKE_BINARY_DIR})
  set_tests_properties(app_shell_launch_gui PROPERTIES TIMEOUT 600)
endif()
