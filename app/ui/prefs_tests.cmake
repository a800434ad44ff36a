# Preferences store and interface theme: plain tests, no window.
orv_module_test(app_ui_prefs THREADS
  SOURCES tests/prefs_app_preferences_test.cpp
  LIBS app_ui platform_testing)
target_compile_definitions(app_ui_prefs_tests PRIVATE
  FOUNDATION_POSTER="$<TARGET_FILE:foundation_poster>")
add_dependencies(app_ui_prefs_tests foundation_poster)
