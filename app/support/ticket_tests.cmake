# ticket's tests: the request model against the python help desk.
orv_module_test(app_support_ticket THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ticket_model_test.cpp
  LIBS app_support platform_testing
  ENV ORV_URL_ALLOW_HOSTS=127.0.0.1)
if(TARGET app_support_ticket_tests)
  target_compile_definitions(app_support_ticket_tests PRIVATE
    HELP_DESK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/help_desk.py")
  set_property(TEST app_support_ticket APPEND PROPERTY LABELS app)
endif()

# Secrets: one support session of the whole program (the test bundle with
# the fake helper, signed in to the user-center stand-in) against the desk.
if(TARGET simmac_usercenterd AND TARGET simmac_tool)
  orv_gui_test(app_support_ticket_secrets SCRIPT tests/ticket_secrets_gui_test.py
    DEPENDS larkspanx_test simmac_usercenterd simmac_tool
    ENV ORV_BUILD=${CMAKE_BINARY_DIR})
  # It types into the program through the X server; on a machine busy
  # with the other tests the program takes the keys too late for them to
  # reach the form, so it runs alone.
  set_tests_properties(app_support_ticket_secrets PROPERTIES TIMEOUT 600 RUN_SERIAL ON)
endif()
