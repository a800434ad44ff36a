# update_check: the daily update check and the installation through the
# installer service.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/update_checker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vu_update_installer.cpp)
