# Foundation names: user defaults, notification centres, bundles, strings,
# formatters, progress, workspace.
list(APPEND APPKIT_SOURCES
  ns_bundle.cpp
  ns_notification_center.cpp
  ns_user_defaults.cpp)
# orv_app_bundle, for every program that is an application.
include(${CMAKE_SOURCE_DIR}/cmake/app_bundle.cmake)
