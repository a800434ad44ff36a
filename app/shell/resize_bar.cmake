# bar: the partition bar.
list(APPEND APP_SHELL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/lk_resize_view.cpp)
list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/resize_bar_probe.cpp)
