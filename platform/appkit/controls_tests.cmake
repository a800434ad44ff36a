# Tests of the controls. They need a QApplication but no screen: Qt's
# offscreen platform.
find_package(Qt6 REQUIRED COMPONENTS Test)
orv_module_test(platform_appkit_controls
  SOURCES tests/controls_app_env.cpp tests/controls_attributed_string_test.cpp
          tests/controls_buttons_test.cpp tests/controls_layer_test.cpp
          tests/controls_ranges_test.cpp tests/controls_views_test.cpp
          tests/controls_table_windows_test.cpp
  LIBS platform_appkit platform_testing Qt6::Test
  ENV QT_QPA_PLATFORM=offscreen
      LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0)

# The controls in a real X window, read through AT-SPI.
add_executable(platform_appkit_controls_probe tests/controls_probe.cpp)
target_link_libraries(platform_appkit_controls_probe PRIVATE platform_appkit)
orv_gui_test(platform_appkit_controls_gui SCRIPT tests/controls_gui_test.py
  DEPENDS platform_appkit_controls_probe)
