# mainwin: tests.
# The main window through the program and the probe, with the fake helper.
if(TARGET larkspanx_test)
  orv_gui_test(app_shell_mainwin_gui SCRIPT tests/mainwin_window_test.py
    DEPENDS larkspanx_test app_screen_probe simmac_tool sim_codesign
    ENV ORV_RESULT_CODES=${PROJECT_SOURCE_DIR}/engine/core/data/result_codes.tsv
        ORV_SIGNATURE_STORE=${ORV_SIGNATURE_STORE} ORV_MAKER_TEAM=${ORV_MAKER_TEAM})
endif()

# The controller in process, attached to the fake helper through the
# installer stand-in (the binary is signed as the application). As
# orv_qt_test makes its tests, declared here so that the folder rules see
# what it links.
add_executable(app_shell_mainwin_tests
  ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
  tests/mainwin_controller_test.cpp)
target_link_libraries(app_shell_mainwin_tests PRIVATE app_shell helper_state_blob
  platform_testing GTest::gtest GTest::gtest_main GTest::gmock)
add_dependencies(app_shell_mainwin_tests app_test_bundle sim_codesign)
target_compile_definitions(app_shell_mainwin_tests PRIVATE
  APP_TEST_BUNDLE="${CMAKE_BINARY_DIR}/app/test-bundle/LarkspanX.app")
orv_sign_program(app_shell_mainwin_tests IDENTIFIER com.veridan-software.larkspanx)
add_test(NAME app_shell_mainwin COMMAND app_shell_mainwin_tests)
set_tests_properties(app_shell_mainwin PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0"
  ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::suppressions=${ORV_APPKIT_ASAN_SUPP}")
