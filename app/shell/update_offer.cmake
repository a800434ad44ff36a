# update_offer: the offer, the package check and the hand-off to PatchRunner.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/update_offer.cpp)
list(APPEND APP_SHELL_LIBS platform_security)
