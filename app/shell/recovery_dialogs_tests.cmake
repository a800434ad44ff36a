# recdlg: tests.

# The sheets and screens in process, from their layouts (they reach the
# main window, so they link its code).
orv_qt_test(app_shell_recovery_dialogs
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/recovery_dialogs_test.cpp
  LIBS app_shell helper_state_blob platform_testing)

# The sheets on the probe's main window, and the results of a media
# creation with the fake helper, through AT-SPI with the window layer's
# pictures: two entries, each well under a minute or two.
if(TARGET app_screen_probe AND TARGET simmac_tool)
  orv_gui_test(app_shell_recovery_dialogs_gui_sheets SCRIPT tests/recovery_dialogs_gui_test.py
    ARGS RecoverySheetsTest DEPENDS app_screen_probe)
  orv_gui_test(app_shell_recovery_dialogs_gui_results SCRIPT tests/recovery_dialogs_gui_test.py
    ARGS RecoveryResultsTest DEPENDS app_screen_probe simmac_tool sim_codesign)
endif()

# Bootable media end to end: scripts/app with the real helper on a sample
# Mac with a recovery volume, the USB disk made into media by the user's
# choices (run_tests.cmake builds what the script runs).
if(TARGET larkspanx_bundle AND TARGET vozdfs AND TARGET simmac_tool)
  orv_gui_test(app_shell_recovery_dialogs_run SCRIPT tests/recovery_dialogs_run_gui_test.py
    ENV ORV_APP_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/app ORV_BUILD=${CMAKE_BINARY_DIR}
      VOZDFS=$<TARGET_FILE:vozdfs>)
  set_tests_properties(app_shell_recovery_dialogs_run PROPERTIES TIMEOUT 900)
endif()
