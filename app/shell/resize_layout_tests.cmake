# layout: tests.
# The bar's geometry and its segment layers, drawn off screen over Qt's
# offscreen platform.
orv_qt_test(app_shell_resize_layout
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/resize_layout_geometry_test.cpp
          tests/resize_layout_layers_test.cpp
          tests/resize_layout_volume_layer_test.cpp
  LIBS app_shell helper_state_blob platform_testing)
