# Controls: text fields, steppers, sliders, buttons, pop-ups, collection and
# text views, attributed strings, progress, panels and layers.
list(APPEND APPKIT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ca_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_attributed_string.cpp
)
