# update_download's tests.
# The download against the local https server, and the progress sheet in
# process.
orv_qt_test(app_shell_update_download
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_download_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/update_progress_sheet_test.cpp
  LIBS app_shell platform_testing
  ENV ORV_URL_ALLOW_HOSTS=127.0.0.1)
set_property(TEST app_shell_update_download APPEND PROPERTY LABELS app)

# The sheet on the probe's main window through AT-SPI with its pictures,
# following downloads from the local server.
if(TARGET app_screen_probe)
  orv_gui_test(app_shell_update_download_gui SCRIPT tests/update_download_gui_test.py
    DEPENDS app_screen_probe)
  set_tests_properties(app_shell_update_download_gui PROPERTIES TIMEOUT 300)
endif()
