# form: the support request form with its attachment cells, the chat and
# request windows and the success sheet, with their layouts and artwork.
list(APPEND APP_SUPPORT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/zendesk_attachment_cell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zendesk_chat_window_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zendesk_ticket_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zendesk_ticket_success_window_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zendesk_ticket_window_controller.cpp)
list(APPEND APP_SUPPORT_RESOURCES_LIST
  ${CMAKE_CURRENT_LIST_DIR}/resources/ZendeskTicketController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/ZendeskTicketSuccessWindowController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/ico_cross_black.png)
