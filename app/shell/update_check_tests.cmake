# update_check's tests.
# The daily check on a fake clock with a scripted service, then once over
# the user-center stand-in; the installer against a fake installer service.
orv_qt_test(app_shell_update_check
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_checker_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/vu_update_installer_test.cpp
          ${ORV_APPKIT_TESTS_DIR}/controls_app_env.cpp
  LIBS app_shell platform_testing)
if(TARGET app_shell_update_check_tests)
  add_dependencies(app_shell_update_check_tests simmac_usercenterd)
  target_compile_definitions(app_shell_update_check_tests PRIVATE
    USERCENTERD="$<TARGET_FILE:simmac_usercenterd>")
endif()
