# links: the help-centre and support-mail openers, the support zip archive.
# libzip by hand: Debian's package config also asks for its tools.
find_path(ORV_LIBZIP_INCLUDE_DIR zip.h)
find_library(ORV_LIBZIP_LIBRARY zip)
if(NOT ORV_LIBZIP_INCLUDE_DIR OR NOT ORV_LIBZIP_LIBRARY)
  message(FATAL_ERROR "libzip is not installed (scripts/install-deps: libzip-dev)")
endif()
if(NOT TARGET orv_libzip)
  add_library(orv_libzip INTERFACE IMPORTED)
  set_target_properties(orv_libzip PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${ORV_LIBZIP_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES ${ORV_LIBZIP_LIBRARY})
endif()
list(APPEND APP_SERVICE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/link_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support_links.cpp)
list(APPEND APP_SERVICE_LIBS platform_appkit platform_dispatch platform_libc platform_simmac
  platform_syslog orv_libzip)
