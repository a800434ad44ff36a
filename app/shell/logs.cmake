# logs: the about and save-logs windows, the logs for a support request.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/about_window_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/save_logs_controller.cpp)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/AboutWindowController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/SaveLogsController.ui)
