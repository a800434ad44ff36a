# mainwin: tests.
# The main window through the program and the probe, with the fake helper.
if(TARGET larkspanx_test)
  orv_gui_test(app_shell_mainwin_gui SCRIPT tests/mainwin_window_test.py
    DEPENDS larkspanx_test app_screen_probe simmac_tool
    ENV ORV_RESULT_CODES=${PROJECT_SOURCE_DIR}/engine/core/data/result_codes.tsv)
endif()
