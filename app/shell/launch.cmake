# launch: the application's delegate and start, the main menu, the
# no-quitting sheet, and the least forms of statistics, support, updates
# and preferences.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/app_delegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/no_quitting_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preferences_window_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_checker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates_preferences_view_controller.cpp)
list(APPEND APP_SHELL_LIBS app_events app_service mcom platform_clock platform_dispatch platform_simmac
  platform_syslog)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/NoQuittingController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/PreferencesWindowController.ui)
