# layout: the partition bar's geometry and its segment layers.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/lk_resize_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lk_resize_volume_layer.cpp)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/ico_ravaror_finder_logo.png
  ${CMAKE_CURRENT_LIST_DIR}/resources/ico_ravaror_bootcamp_logo.png)
