# update_window's tests: the sheet in process, from its layout, with its
# banner in a real web view.
if(TARGET platform_webkit)
  orv_qt_test(app_shell_update_window
    SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
            tests/update_window_test.cpp
    LIBS app_shell platform_testing)
endif()
