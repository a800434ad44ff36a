# Tests of the coloured views, sheets, buttons and linked text. They need a
# QApplication but no screen: Qt's offscreen platform.
find_package(Qt6 REQUIRED COMPONENTS Test)

# A bundle with a strings catalogue, for the product's name in linked text.
add_executable(views_linked_text_probe tests/views_linked_text_probe.cpp)
target_link_libraries(views_linked_text_probe PRIVATE app_ui)
orv_app_bundle(views_linked_text_probe NAME "Views Probe" IDENTIFIER com.example.viewsprobe
  DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  TRANSLATIONS tests/probe/en.lproj/Localizable.ts)

orv_module_test(app_ui_views
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/views_layer_and_colored_test.cpp tests/views_sheet_test.cpp
          tests/views_buttons_test.cpp tests/views_linked_text_test.cpp
          tests/views_nib_test.cpp
  LIBS app_ui platform_testing Qt6::Test
  ENV QT_QPA_PLATFORM=offscreen
      LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0)
add_dependencies(app_ui_views_tests views_linked_text_probe)
target_compile_definitions(app_ui_views_tests PRIVATE
  VIEWS_LINKED_TEXT_PROBE="$<TARGET_FILE:views_linked_text_probe>")
