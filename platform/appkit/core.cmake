# The core of the window layer: objects with key-value observation and
# bindings, responders, views, windows, sheets, alerts, controllers, the
# application and its event loop, and the layout loader.
list(APPEND APPKIT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/main_queue_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nib_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_alert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_application.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_color.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_dock_tile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_responder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_system_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_window.cpp
)
