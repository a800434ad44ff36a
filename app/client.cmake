# The helper client and the installer session.
list(APPEND APP_CLIENT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/lk_helper_client.cpp)
list(APPEND APP_CLIENT_LIBS mcom platform_appkit platform_cf platform_dispatch platform_mach
  platform_servicemgmt platform_syslog)
list(APPEND APP_CLIENT_TESTS tests/client_helper_test.cpp tests/client_attach_test.cpp)
list(APPEND APP_CLIENT_TEST_LIBS platform_testing)

# The tests sign the tools they bless and run the installer service.
function(app_client_test_settings)
  if(TARGET app_helper_client_tests)
    add_dependencies(app_helper_client_tests sim_codesign simmac_tool)
    target_compile_definitions(app_helper_client_tests PRIVATE
      APP_CLIENT_CODESIGN_TOOL="$<TARGET_FILE:sim_codesign>"
      ORV_MAKER_TEAM="${ORV_MAKER_TEAM}")
  endif()
endfunction()
cmake_language(DEFER CALL app_client_test_settings)
