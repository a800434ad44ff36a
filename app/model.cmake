# The disk model from the helper state, system operations, system information.
list(APPEND APP_MODEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/lk_disk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_operations.cpp)
# SystemInfo and the IORegistry wrappers are app_ui's, which the SIP utility
# shares.
list(APPEND APP_MODEL_LIBS app_ui mcom sip_status orv_base
  platform_diskarb platform_dispatch platform_runloop platform_syslog platform_tools)
list(APPEND APP_MODEL_TESTS
  tests/model_disk_test.cpp
  tests/model_system_info_test.cpp
  tests/model_system_operations_test.cpp)
list(APPEND APP_MODEL_TEST_LIBS helper_state_blob platform_testing)

# The model from the real helper's blob, on a sample Mac with the service
# installed from this build: a binary of its own, as it waits for the
# engine's start.
if(ORV_BUILD_TESTS)
  add_executable(model_blob_probe ${CMAKE_CURRENT_LIST_DIR}/tests/model_blob_probe.cpp)
  target_link_libraries(model_blob_probe PRIVATE app_model helper_app_client)
  orv_module_test(app_model_helper THREADS
    SOURCES tests/model_helper_blob_test.cpp
    LIBS platform_testing)
  add_dependencies(app_model_helper_tests model_blob_probe larkspanx-helper lkctl
    simmac_installerd sim_codesign vozdfs)
  target_include_directories(app_model_helper_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(app_model_helper_tests PRIVATE
    MODEL_BUILD_DIR="${CMAKE_BINARY_DIR}"
    MODEL_BLOB_PROBE="$<TARGET_FILE:model_blob_probe>"
    MODEL_CODESIGN_TOOL="$<TARGET_FILE:sim_codesign>"
    ORV_MAKER_TEAM="${ORV_MAKER_TEAM}")
endif()
