# update_window: the update window with the offered update's banner.
if(TARGET platform_webkit)
  list(APPEND APP_SHELL_LIBS platform_webkit)
endif()
