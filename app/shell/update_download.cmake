# update_download: the package download and its progress sheet.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/vu_update_downloader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vu_update_progress_controller.cpp)
list(APPEND APP_SHELL_LIBS platform_libc)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/VUUpdateProgressController.ui)
list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/download_probe.cpp)
