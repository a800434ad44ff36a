# The utility's program and window: Veridan SIP Management Utility.app,
# signed, with its layout and strings in Resources/.
add_executable(sip_utility main.cpp)
target_link_libraries(sip_utility PRIVATE sip_window)
orv_app_bundle(sip_utility NAME "Veridan SIP Management Utility"
  IDENTIFIER com.veridan-software.sip-utility
  MINIMUM_SYSTEM 10.12
  RESOURCES resources/MainMenu.ui
  TRANSLATIONS resources/en.lproj/Localizable.ts)

# The window tests in three entries, each well under a minute.
set(_sip_layout test_layout_per_mode test_unreadable_then_manual
  test_manual_ticks_by_click_and_space_and_discarded test_help_text_at_the_pointer
  test_mode_by_clicks)
set(_sip_restart test_restart_from_fully_on_to_file_system_only test_restart_entirely
  test_cancel_and_close_write_nothing)
set(_sip_refusal test_refused_outside_recovery test_scripted_failure_of_the_second_run)
if(ORV_BUILD_TESTS)
  foreach(part layout restart refusal)
    list(TRANSFORM _sip_${part} PREPEND SipWindowTest. OUTPUT_VARIABLE _names)
    orv_gui_test(sip_window_gui_${part} SCRIPT tests/sip_window_gui_test.py ARGS ${_names}
      DEPENDS sip_utility)
  endforeach()
endif()
