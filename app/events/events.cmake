# events: the usage event logger and its JSON-lines analytics client.
list(APPEND APP_EVENTS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/analytics_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_logger.cpp)
list(APPEND APP_EVENTS_LIBS mcom platform_appkit platform_cf platform_cfprefs platform_diskarb
  platform_diskmgmt platform_dispatch platform_simmac sip_status)
