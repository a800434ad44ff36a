# disk: sources appended to APP_SHELL_SOURCES.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/battery_message_controler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/invalid_disk_view_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mount_lock_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/no_bootcamp_view_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/orv_warning_controller.cpp)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/BatteryMessageControler.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/InvalidDiskViewController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/MountLockController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/NoBootcampViewController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/OrvWarningController.ui)
list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/disk_probe.cpp)
