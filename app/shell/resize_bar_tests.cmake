# bar: tests.
# The partition bar in process over Qt's offscreen platform; once more at a
# backing scale of 2 for the segments' contents scale.
orv_module_test(app_shell_resize_bar
  SOURCES tests/resize_bar_test.cpp
  LIBS app_shell helper_state_blob
  ENV QT_QPA_PLATFORM=offscreen
      LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0)
add_test(NAME app_shell_resize_bar_scale2
  COMMAND app_shell_resize_bar_tests --gtest_filter=ResizeBar.ContentsScaleFollowsTheWindow)
set_tests_properties(app_shell_resize_bar_scale2 PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen;QT_SCALE_FACTOR=2;LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0")

# The bar in a real X window through the screen probe: the divider dragged
# and moved by keys, sizes typed, read through AT-SPI.
if(TARGET app_screen_probe)
  orv_gui_test(app_shell_resize_bar_window SCRIPT tests/resize_bar_window_gui_test.py
    DEPENDS app_screen_probe)
endif()
