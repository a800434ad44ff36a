# mainwin: tests.
# The main window through the program and the probe, with the fake helper.
if(TARGET larkspanx_test)
  orv_gui_test(app_shell_mainwin_gui SCRIPT tests/mainwin_window_test.py
    DEPENDS larkspanx_test app_screen_probe simmac_tool
    ENV ORV_RESULT_CODES=${PROJECT_SOURCE_DIR}/engine/core/data/result_codes.tsv)
endif()

# The controller in process, attached to the fake helper through the
# installer stand-in (the binary is signed as the application).
orv_qt_test(app_shell_mainwin
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/mainwin_controller_test.cpp
  LIBS app_shell helper_state_blob platform_testing)
if(TARGET app_shell_mainwin_tests)
  add_dependencies(app_shell_mainwin_tests app_test_bundle sim_codesign)
  target_compile_definitions(app_shell_mainwin_tests PRIVATE
    APP_TEST_BUNDLE="${CMAKE_BINARY_DIR}/app/test-bundle/LarkspanX.app")
  orv_sign_program(app_shell_mainwin_tests IDENTIFIER com.veridan-software.larkspanx)
endif()
