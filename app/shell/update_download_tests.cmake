# update_download's tests.
# The download against the local https server, and the progress sheet in
# process.
orv_qt_test(app_shell_update_download
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_download_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/update_progress_sheet_test.cpp
  LIBS app_shell platform_testing
  ENV ORV_URL_ALLOW_HOSTS=127.0.0.1)
set_property(TEST app_shell_update_download APPEND PROPERTY LABELS app)
