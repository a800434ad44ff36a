# usercenter: the update model and version numbers.
list(APPEND APP_SERVICE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_model.cpp)
list(APPEND APP_SERVICE_LIBS orv_base platform_cf)
