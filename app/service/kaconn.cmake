# kaconn: the connection to the user-center service and its requests.
list(APPEND APP_SERVICE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ka_server_connection.cpp)
list(APPEND APP_SERVICE_LIBS platform_cf platform_dispatch platform_mach platform_syslog)
