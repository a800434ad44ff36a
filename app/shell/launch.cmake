# launch: the application's delegate and start, the main menu, the
# no-quitting sheet.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/app_delegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/no_quitting_controller.cpp)
list(APPEND APP_SHELL_LIBS app_events app_service mcom platform_clock platform_dispatch platform_simmac
  platform_syslog)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/NoQuittingController.ui)
