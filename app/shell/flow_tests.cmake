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

# The screens in process, from their layouts (they call the main window,
# so they link its code).
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/main_window_controller.cpp)
  orv_qt_test(app_shell_flow_screens
    SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
            tests/flow_screens_test.cpp
    LIBS app_shell helper_state_blob platform_testing)
endif()

# The screens in the main window, through AT-SPI, in a few entries that
# each stay well under a minute.
if(TARGET app_screen_probe)
  set(_flow_gui_layout test_screens_layout test_progress_bar_shows_the_units)
  set(_flow_gui_result test_summary_in_both_themes_and_across_a_switch
    test_summary_names_as_they_are test_cross_linked_files_name_the_volume_in_bold
    test_failed_restart_links_the_article)
  set(_flow_gui_actions test_intro_check_box_stores_the_choice_at_once test_media_sheet_choices
    test_probe_quits_cleanly)
  foreach(part layout result actions)
    list(TRANSFORM _flow_gui_${part} PREPEND FlowScreensTest. OUTPUT_VARIABLE _names)
    orv_gui_test(app_shell_flow_gui_${part} SCRIPT tests/flow_screens_gui_test.py ARGS ${_names}
      DEPENDS app_screen_probe)
  endforeach()
endif()
