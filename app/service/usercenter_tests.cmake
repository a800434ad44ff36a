# usercenter: tests of the update model and version numbers.
orv_module_test(app_service_update_model
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_model_test.cpp
  LIBS app_service platform_testing)
if(TEST app_service_update_model)
  set_property(TEST app_service_update_model APPEND PROPERTY LABELS app)
endif()
