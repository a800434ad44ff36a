# update_offer's tests.
# The offer in process against the local https server, and Install refused
# while the fake helper works. The binary is signed as the application, so
# that its own team is the maker's; as orv_qt_test makes its tests, declared
# here so that the folder rules see what it links.
add_executable(app_shell_update_offer_tests
  ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
  tests/update_offer_test.cpp)
target_link_libraries(app_shell_update_offer_tests PRIVATE app_shell helper_state_blob
  platform_testing GTest::gtest GTest::gtest_main GTest::gmock)
add_dependencies(app_shell_update_offer_tests app_test_bundle sim_codesign)
target_compile_definitions(app_shell_update_offer_tests PRIVATE
  ORV_TEST_SRCDIR="${CMAKE_CURRENT_SOURCE_DIR}"
  APP_TEST_BUNDLE="${CMAKE_BINARY_DIR}/app/test-bundle/LarkspanX.app"
  SIGNING_DIR="${ORV_SIGNING_DIR}" MAKER_TEAM="${ORV_MAKER_TEAM}")
orv_sign_program(app_shell_update_offer_tests IDENTIFIER com.veridan-software.larkspanx)
add_test(NAME app_shell_update_offer COMMAND app_shell_update_offer_tests)
set_tests_properties(app_shell_update_offer PROPERTIES LABELS app ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen;ORV_URL_ALLOW_HOSTS=127.0.0.1;LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0"
  ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::suppressions=${ORV_APPKIT_ASAN_SUPP}")

# An update end to end: scripts/app with the bundle of the real helper, the
# user-center stand-in and the local https server (run_tests.cmake's run;
# the tests' build makes what it runs).
if(TARGET larkspanx_bundle AND TARGET vozdfs AND TARGET simmac_tool)
  orv_gui_test(app_shell_update_offer_run SCRIPT tests/update_offer_run_gui_test.py
    ENV ORV_APP_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/app ORV_BUILD=${CMAKE_BINARY_DIR}
      VOZDFS=$<TARGET_FILE:vozdfs>)
  set_tests_properties(app_shell_update_offer_run PROPERTIES TIMEOUT 300)
endif()
