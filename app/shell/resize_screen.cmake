# screen: the resize screen and its confirmation sheet.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resize_view_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resize_confirmation_controller.cpp)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/ResizeViewController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/ResizeConfirmationController.ui)
