# Controls: text fields, steppers, sliders, buttons, pop-ups, collection and
# text views, attributed strings, progress, panels and layers.
list(APPEND APPKIT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ca_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_accessibility.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_attributed_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_button.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_collection_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_control_appearance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_control_classes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_font.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_help_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_image_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_panels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_pasteboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_popup_button.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_progress_indicator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_rtf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_slider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_stepper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_string_drawing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_table_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_text_field.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_text_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns_visual_effect_view.cpp
)
