# recdlg: the bootable-media sheets and result screens.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/no_recovery_found_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery_confirmation_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery_fail_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery_success_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery_success_modal_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery_type_controller.cpp)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/NoRecoveryFoundController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/RecoveryConfirmationController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/RecoveryFailController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/RecoverySuccessController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/RecoverySuccessModalController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/RecoveryTypeController.ui)
list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/recovery_dialogs_probe.cpp)
