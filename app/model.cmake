# The disk model from the helper state, system operations, system information.
list(APPEND APP_MODEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/lk_disk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_operations.cpp)
# SystemInfo and the IORegistry wrappers are compiled into app_ui, which the
# SIP utility shares (app/ui/prefs.cmake); their reads need the registry,
# the volumes and the CF helpers.
if(TARGET app_ui)
  target_link_libraries(app_ui PUBLIC mcom platform_iokit platform_volumes)
endif()
list(APPEND APP_MODEL_LIBS app_ui helper_state_blob helper_system_probes mcom orv_base
  platform_diskarb platform_dispatch platform_runloop platform_syslog platform_tools)
list(APPEND APP_MODEL_TESTS
  tests/model_disk_test.cpp
  tests/model_system_info_test.cpp
  tests/model_system_operations_test.cpp)
list(APPEND APP_MODEL_TEST_LIBS platform_testing)
