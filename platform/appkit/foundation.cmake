# Foundation names: user defaults, notification centres, bundles, strings,
# formatters, progress, workspace.
list(APPEND APPKIT_SOURCES
  ns_notification_center.cpp
  ns_user_defaults.cpp)
