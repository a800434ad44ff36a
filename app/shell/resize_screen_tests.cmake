# screen: tests.
# The resize screen in process, in the main window, over Qt's offscreen
# platform and a simulated Mac of the run's own.
orv_module_test(app_shell_resize_screen THREADS
  SOURCES tests/resize_screen_test.cpp
  LIBS app_shell helper_state_blob platform_testing
  ENV QT_QPA_PLATFORM=offscreen
      LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0)
target_compile_definitions(app_shell_resize_screen_tests PRIVATE
  ORV_TEST_SRCDIR="${CMAKE_CURRENT_SOURCE_DIR}")

# The screen through the whole program with the fake helper, in a real X
# window, read through AT-SPI and pictured.
if(TARGET larkspanx_test AND TARGET simmac_tool)
  orv_gui_test(app_shell_resize_screen_gui SCRIPT tests/resize_screen_gui_test.py
    DEPENDS larkspanx_test simmac_tool sim_codesign
    ENV ORV_SIGNATURE_STORE=${ORV_SIGNATURE_STORE} ORV_MAKER_TEAM=${ORV_MAKER_TEAM})
  set_tests_properties(app_shell_resize_screen_gui PROPERTIES TIMEOUT 600)
endif()

# A resize end to end with the real helper on a fresh sample Mac, by
# xdotool only (the programs come from run_tests.cmake's list).
if(TARGET larkspanx_bundle AND TARGET vozdfs AND TARGET simmac_tool)
  orv_gui_test(app_shell_resize_screen_run SCRIPT tests/resize_screen_run_gui_test.py
    ENV ORV_APP_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/app ORV_BUILD=${CMAKE_BINARY_DIR}
      VOZDFS=$<TARGET_FILE:vozdfs>)
  set_tests_properties(app_shell_resize_screen_run PROPERTIES TIMEOUT 600)
endif()
