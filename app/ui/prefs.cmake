# Preferences store and interface theme; the facts about where the
# application runs, with the IORegistry wrappers they read through (the
# libraries these need are linked in app/model.cmake).
list(APPEND APP_UI_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/app_preferences.cpp
  ${CMAKE_SOURCE_DIR}/app/iokit_object.cpp
  ${CMAKE_SOURCE_DIR}/app/system_info.cpp)
