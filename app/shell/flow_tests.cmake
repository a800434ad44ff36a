# flow: tests, and the screen probe the window tests of every part use.

# The screen probe: the main window showing one named screen (see
# tests/screen_probe.h), in a bundle with the shell's resources. It needs
# the main window's code, so it is made once that is in the tree.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/main_window_controller.cpp)
  add_executable(app_screen_probe tests/screen_probe.cpp ${APP_SHELL_PROBE_SOURCES})
  target_link_libraries(app_screen_probe PRIVATE app_shell helper_state_blob platform_clock)
  if(COMMAND app_shell_bundle)
    app_shell_bundle(app_screen_probe NAME "LarkspanX Probe"
      IDENTIFIER com.veridan-software.larkspanx DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      HELPER app_fake_helper)
  else()
    orv_app_bundle(app_screen_probe NAME "LarkspanX Probe"
      IDENTIFIER com.veridan-software.larkspanx DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      MINIMUM_SYSTEM 10.12
      RESOURCES ${APP_SHELL_RESOURCES}
      TRANSLATIONS resources/en.lproj/Localizable.ts)
  endif()
endif()

# The resize summary and the result texts, without a window.
orv_qt_test(app_shell_flow
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/flow_resize_summary_test.cpp
  LIBS app_shell platform_testing)
