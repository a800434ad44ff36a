# update_window: the update window with the offered update's banner.
if(TARGET platform_webkit)
  list(APPEND APP_SHELL_LIBS platform_webkit)
  list(APPEND APP_SHELL_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vu_update_window_controller.cpp)
  list(APPEND APP_SHELL_RESOURCES
    ${CMAKE_CURRENT_LIST_DIR}/resources/VUUpdateWindowController.ui)
  list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_window_probe.cpp)
endif()
