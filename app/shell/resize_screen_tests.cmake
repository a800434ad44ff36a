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
