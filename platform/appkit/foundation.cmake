# Foundation names: user defaults, notification centres, bundles, strings,
# formatters, progress, workspace, sounds, timers, the URL session.
list(APPEND APPKIT_SOURCES
  ns_bundle.cpp
  ns_formatters.cpp
  ns_notification_center.cpp
  ns_progress.cpp
  ns_sound.cpp
  ns_timer.cpp
  run_log.cpp
  ns_url_session.cpp
  ns_user_defaults.cpp
  ns_workspace.cpp)
# orv_app_bundle, for every program that is an application.
include(${CMAKE_SOURCE_DIR}/cmake/app_bundle.cmake)
