# Coloured views, sheets, buttons and linked text.
list(APPEND APP_UI_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/background_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/button_attachment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/color_scheme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/colored_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cornered_button.cpp
  ${CMAKE_CURRENT_LIST_DIR}/enter_button.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flat_button.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focusless_text_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generic_sheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linked_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_button.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vertically_centered_text_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/view_classes.cpp
)
