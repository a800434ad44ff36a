# disk: tests.
# The warnings, the busy-volume sheet and the disk screens in process, over
# Qt's offscreen platform and a simulated Mac of each test's own.
orv_module_test(app_shell_disk THREADS
  SOURCES tests/disk_sheets_test.cpp
  LIBS app_shell helper_state_blob platform_testing
  ENV QT_QPA_PLATFORM=offscreen
      LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0)
target_compile_definitions(app_shell_disk_tests PRIVATE
  DISK_TEST_RESOURCES="${CMAKE_CURRENT_SOURCE_DIR}/resources")

# The screens and sheets in a real X window, through the screen probe.
if(TARGET app_screen_probe AND TARGET larkspanx_test)
  orv_gui_test(app_shell_disk_window SCRIPT tests/disk_window_gui_test.py
    DEPENDS app_screen_probe larkspanx_test simmac_tool)
endif()
