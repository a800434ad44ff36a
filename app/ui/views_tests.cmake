# Tests of the coloured views, sheets, buttons and linked text. They need a
# QApplication but no screen: Qt's offscreen platform.
find_package(Qt6 REQUIRED COMPONENTS Test)
orv_module_test(app_ui_views
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/views_layer_and_colored_test.cpp tests/views_sheet_test.cpp
          tests/views_buttons_test.cpp tests/views_linked_text_test.cpp
  LIBS app_ui platform_testing Qt6::Test
  ENV QT_QPA_PLATFORM=offscreen
      LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0)
