# update_window's tests: the sheet in process, from its layout, with its
# banner in a real web view.
if(TARGET platform_webkit)
  orv_qt_test(app_shell_update_window
    SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
            tests/update_window_test.cpp
    LIBS app_shell platform_testing)
endif()

# The sheet on the probe's main window through AT-SPI, with the window
# layer's pictures and a banner picture from a local https server.
if(TARGET app_screen_probe AND TARGET platform_webkit)
  orv_gui_test(app_shell_update_window_gui SCRIPT tests/update_window_gui_test.py
    DEPENDS app_screen_probe
    ENV WEBKIT_PAGE_SERVER=${PROJECT_SOURCE_DIR}/platform/webkit/tests/page_server.py)
endif()
