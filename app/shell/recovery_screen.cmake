# target: the bootable-media target screen and its disk tiles.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/create_recovery_disk_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/disk_list_collection_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery_disk_item.cpp)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/CreateRecoveryDiskController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/RecoveryDiskItem.ui)
list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/recovery_screen_probe.cpp)
# The tiles' icons may live in kernel-extension bundles.
list(APPEND APP_SHELL_LIBS platform_kext platform_simmac)
