# controls: the size boxes under the bar and the bar's slider classes.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/lk_resize_controls_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lk_resize_slider.cpp)
list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/resize_controls_probe.cpp)
