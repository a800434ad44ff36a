# ticket: the help-desk request model and the hooks the shell hands in.
list(APPEND APP_SUPPORT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/support_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zendesk_ticket_model.cpp)
list(APPEND APP_SUPPORT_RESOURCES_LIST
  ${CMAKE_CURRENT_LIST_DIR}/resources/ico_document.png)
