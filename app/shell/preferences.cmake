# preferences: the preferences window, its General and Updates panes.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/general_preferences_view_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preferences_window_content_view_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preferences_window_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates_preferences_view_controller.cpp)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/GeneralPreferencesViewController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/PreferencesWindowController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/UpdatesPreferencesViewController.ui)
list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/preferences_probe.cpp)
