# form's tests: the request form, its window and the success sheet in
# process, over a simulated Mac and the shell's hooks answered by the test.
orv_qt_test(app_support_form
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/form_ticket_controller_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/form_windows_test.cpp
  LIBS app_support platform_testing
  ENV ORV_URL_ALLOW_HOSTS=127.0.0.1)
target_compile_definitions(app_support_form_tests PRIVATE
  FORM_LAYOUTS="${CMAKE_CURRENT_LIST_DIR}/resources")

# The form sending to the python help desk over TLS; a program of its own,
# without the chat's web engine beside Qt's TLS.
orv_qt_test(app_support_form_desk
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/form_desk_test.cpp
  LIBS app_support platform_testing
  ENV ORV_URL_ALLOW_HOSTS=127.0.0.1
      LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tests/form_leaks.supp:print_suppressions=0)
target_compile_definitions(app_support_form_desk_tests PRIVATE
  FORM_LAYOUTS="${CMAKE_CURRENT_LIST_DIR}/resources"
  HELP_DESK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/help_desk.py")
set_tests_properties(app_support_form_desk PROPERTIES TIMEOUT 600)

# The request window through the screen probe under Xvfb, read through
# AT-SPI, with its screenshots.
orv_gui_test(app_support_form_gui SCRIPT ${CMAKE_CURRENT_LIST_DIR}/tests/form_window_gui_test.py
  DEPENDS app_screen_probe)
set_tests_properties(app_support_form_gui PROPERTIES TIMEOUT 300)
