# agreement: the licence agreement, the mode selector and the permission
# guidance screens.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/approve_full_disk_access_view_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attach_link_button.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eula_view_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kext_approval_view_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/larkspan_mode_selector.cpp
)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/License.rtf
  ${CMAKE_CURRENT_LIST_DIR}/resources/EULAViewController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/KextApprovalViewController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/ApproveFullDiskAccessViewController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/kext_approve_message.png
  ${CMAKE_CURRENT_LIST_DIR}/resources/kext_approve_message_macos13.png
  ${CMAKE_CURRENT_LIST_DIR}/resources/img_fda_screenshot.png
  ${CMAKE_CURRENT_LIST_DIR}/resources/img_fda_screenshot_macos13.png
)
list(APPEND APP_SHELL_LIBS mcom)
list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/agreement_probe.cpp)
