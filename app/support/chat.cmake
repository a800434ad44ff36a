# chat: sources, libraries and resources of its group.
list(APPEND APP_SUPPORT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/drop_web_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_script_message_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zendesk_chat_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zendesk_chat_page.cpp)
# The error view's refresh image (our own artwork under AppKit's name).
list(APPEND APP_SUPPORT_RESOURCES_LIST
  ${CMAKE_CURRENT_LIST_DIR}/resources/NSRefreshTemplate.png)
list(APPEND APP_SUPPORT_LIBS orv_base)
