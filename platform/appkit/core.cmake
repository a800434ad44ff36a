# The core of the window layer: objects with key-value observation and
# bindings, responders, views, windows, sheets, alerts, controllers, the
# application and its event loop, and the layout loader.
list(APPEND APPKIT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ns_object.cpp
)
