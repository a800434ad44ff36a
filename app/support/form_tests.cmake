# form's tests: the request form, its window and the success sheet in
# process, over a simulated Mac and the shell's hooks answered by the test.
orv_qt_test(app_support_form
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/form_ticket_controller_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/form_windows_test.cpp
  LIBS app_support platform_testing
  ENV ORV_URL_ALLOW_HOSTS=127.0.0.1)
target_compile_definitions(app_support_form_tests PRIVATE
  FORM_LAYOUTS="${CMAKE_CURRENT_LIST_DIR}/resources")

# The request window through the screen probe under Xvfb, read through
# AT-SPI, with its screenshots.
orv_gui_test(app_support_form_gui SCRIPT ${CMAKE_CURRENT_LIST_DIR}/tests/form_window_gui_test.py
  DEPENDS app_screen_probe)
set_tests_properties(app_support_form_gui PROPERTIES TIMEOUT 300)
