# recdlg: the bootable-media sheets and result screens.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/recovery_fail_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery_success_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery_success_modal_controller.cpp)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/RecoveryFailController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/RecoverySuccessController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/RecoverySuccessModalController.ui)
