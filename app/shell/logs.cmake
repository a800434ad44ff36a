# logs: the about and save-logs windows, the logs for a support request.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/about_window_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collect_logs_for_ticket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helper_log_archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/save_logs_controller.cpp)
list(APPEND APP_SHELL_LIBS platform_volumes platform_libc)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/AboutWindowController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/SaveLogsController.ui)
# Tables beside the main one: the account form's strings and the localized
# information keys.
list(APPEND APP_SHELL_TRANSLATIONS
  ${CMAKE_CURRENT_LIST_DIR}/resources/en.lproj/Account.ts
  ${CMAKE_CURRENT_LIST_DIR}/resources/en.lproj/InfoPlist.ts)
list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/logs_probe.cpp)
