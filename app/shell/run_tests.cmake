# The application's run on a sample machine, end to end: scripts/app with
# the bundle of the real helper (target larkspanx_bundle; the script does
# not build in the test, so the tests' build makes what it runs).
if(TARGET larkspanx_bundle AND TARGET vozdfs AND TARGET simmac_tool)
  orv_gui_test(app_shell_run SCRIPT tests/run_app_gui_test.py
    ENV ORV_APP_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/app ORV_BUILD=${CMAKE_BINARY_DIR}
      VOZDFS=$<TARGET_FILE:vozdfs>)
  set_tests_properties(app_shell_run PROPERTIES TIMEOUT 240)
  # What the test runs, built with the tests.
  add_custom_target(app_shell_run_programs ALL)
  add_dependencies(app_shell_run_programs larkspanx_bundle vozdfs simmac_tool sim_codesign)
endif()
