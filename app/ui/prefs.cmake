# Preferences store and interface theme; the facts about where the
# application runs.
list(APPEND APP_UI_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/app_preferences.cpp
  ${CMAKE_SOURCE_DIR}/app/system_info.cpp)
