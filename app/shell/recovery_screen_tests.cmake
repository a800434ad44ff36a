# target: tests.
# The target screen in process, from its layouts (it calls the main window,
# so it links its code).
orv_qt_test(app_shell_recovery_screen
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/recovery_screen_test.cpp
  LIBS app_shell helper_state_blob platform_testing)

# The screen through AT-SPI in a real X server, shown by the screen probe
# (with the fake helper for Continue), in entries that each stay well under
# a minute.
if(TARGET app_screen_probe AND TARGET larkspanx_test)
  set(_recovery_gui_strip test_strip_lists_the_disks_in_one_row_in_both_themes
    test_five_disks_make_five_columns_and_the_option_key_lists_virtual_ones)
  set(_recovery_gui_closing test_closing_a_question_starts_nothing)
  set(_recovery_gui_start test_no_recovery_system_shows_the_notice_and_sends_nothing
    test_an_answer_reloads_the_engine_then_starts_the_media_once
    test_a_refused_engine_reload_starts_nothing_and_leaves_the_screen_usable)
  set(_recovery_gui_machine test_the_machines_disks_and_a_disk_image_added_while_shown
    test_without_a_recovery_system_continue_shows_the_notice
    test_with_the_option_key_disk_images_are_listed_too)
  foreach(part strip closing start machine)
    list(TRANSFORM _recovery_gui_${part} PREPEND RecoveryScreenTest. OUTPUT_VARIABLE _names)
    orv_gui_test(app_shell_recovery_screen_gui_${part} SCRIPT tests/recovery_screen_gui_test.py
      ARGS ${_names} DEPENDS app_screen_probe larkspanx_test simmac_tool sim_codesign
      ENV ORV_SIGNATURE_STORE=${ORV_SIGNATURE_STORE} ORV_MAKER_TEAM=${ORV_MAKER_TEAM})
  endforeach()
endif()
