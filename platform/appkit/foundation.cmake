# Foundation names: user defaults, notification centres, bundles, strings,
# formatters, progress, workspace; and the colours and appearances themes
# are made of.
list(APPEND APPKIT_SOURCES
  ns_appearance.cpp
  ns_color.cpp
  ns_notification_center.cpp
  ns_user_defaults.cpp)
