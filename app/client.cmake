# The helper client and the installer session.
list(APPEND APP_CLIENT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/lk_helper_client.cpp)
list(APPEND APP_CLIENT_LIBS mcom platform_appkit platform_cf platform_dispatch platform_mach
  platform_servicemgmt platform_syslog)
list(APPEND APP_CLIENT_TESTS tests/client_helper_test.cpp tests/client_attach_test.cpp
  tests/client_install_test.cpp)
list(APPEND APP_CLIENT_TEST_LIBS helper_state_blob platform_testing)

# The tests sign the tools they bless and run the installer service.
function(app_client_test_settings)
  if(TARGET app_helper_client_tests)
    add_dependencies(app_helper_client_tests sim_codesign simmac_tool app_test_bundle)
    if(TARGET larkspanx_bundle)
      # The real bundle's layout is checked too.
      add_dependencies(app_helper_client_tests larkspanx_bundle)
    endif()
    target_compile_definitions(app_helper_client_tests PRIVATE
      APP_CLIENT_CODESIGN_TOOL="$<TARGET_FILE:sim_codesign>"
      APP_TEST_BUNDLE="${CMAKE_CURRENT_BINARY_DIR}/test-bundle/LarkspanX.app"
      APP_BUNDLE="${CMAKE_BINARY_DIR}/apps/LarkspanX.app"
      ORV_MAKER_TEAM="${ORV_MAKER_TEAM}")
    # The installer service takes only the maker's application.
    orv_sign_program(app_helper_client_tests IDENTIFIER com.veridan-software.larkspanx)
  endif()
endfunction()
cmake_language(DEFER CALL app_client_test_settings)

# app_helper_payload(<target> CONTENTS <bundle>/Contents HELPER <helper program target>)
# lays out in a bundle's Contents/ the helper program packed as
# Resources/helper.zip (one member, larkspanx-helper) with its SHA-256
# (helper.sha256) and verification data (helper.data), and the installer
# service in Library/LaunchServices/. The target's property
# APP_HELPER_PAYLOAD_FILES lists the files made.
function(app_helper_payload target)
  cmake_parse_arguments(B "" "CONTENTS;HELPER" "" ${ARGN})
  set(contents ${B_CONTENTS})
  set(resources ${contents}/Resources)
  set(installer ${contents}/Library/LaunchServices/com.veridan-software.installer)
  set(files ${resources}/helper.zip ${resources}/helper.sha256 ${resources}/helper.data ${installer})
  add_custom_command(OUTPUT ${files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${resources} ${contents}/Library/LaunchServices
    COMMAND ${CMAKE_COMMAND} -E rm -f ${resources}/helper.zip
    COMMAND ${CMAKE_COMMAND} -E tar cf ${resources}/helper.zip --format=zip larkspanx-helper
    COMMAND ${CMAKE_COMMAND} -DPACKAGE=${resources}/helper.zip -DDIGEST=${resources}/helper.sha256
      -DDATA=${resources}/helper.data -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pack_helper.cmake
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:simmac_installerd> ${installer}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${B_HELPER}>
    DEPENDS ${B_HELPER} simmac_installerd ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pack_helper.cmake
    COMMENT "Packing ${B_HELPER} into ${contents}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${files})
  set_target_properties(${target} PROPERTIES APP_HELPER_PAYLOAD_FILES "${files}")
endfunction()

# app_larkspanx_bundle(<target> DIRECTORY <dir> HELPER <helper program target>)
# lays out <dir>/LarkspanX.app with no program of its own: its Info.plist
# and the helper payload above (the helper client's tests install from it).
# The application's own bundle is app_shell_bundle's (app/shell/program.cmake).
function(app_larkspanx_bundle target)
  cmake_parse_arguments(B "" "DIRECTORY;HELPER" "" ${ARGN})
  set(contents ${B_DIRECTORY}/LarkspanX.app/Contents)
  file(GENERATE OUTPUT ${contents}/Info.plist CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>CFBundleIdentifier</key>
\t<string>com.veridan-software.larkspanx</string>
\t<key>CFBundleName</key>
\t<string>LarkspanX</string>
\t<key>CFBundlePackageType</key>
\t<string>APPL</string>
</dict>
</plist>
")
  app_helper_payload(${target} CONTENTS ${contents} HELPER ${B_HELPER})
endfunction()

# The application's bundle with the signed helper, apps/LarkspanX.app, is
# the target larkspanx_bundle of app/shell/program.cmake.

if(ORV_BUILD_TESTS)
  # The test helper, named and signed as the helper, and a bundle with it.
  add_executable(app_fake_helper ${CMAKE_CURRENT_LIST_DIR}/tests/fake_helper.cpp)
  target_link_libraries(app_fake_helper PRIVATE mcom helper_state_blob platform_dispatch
    platform_cf platform_mach platform_simmac)
  set_target_properties(app_fake_helper PROPERTIES OUTPUT_NAME larkspanx-helper
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake-helper)
  orv_sign_program(app_fake_helper IDENTIFIER com.veridan-software.larkspanx.helper)
  app_larkspanx_bundle(app_test_bundle DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test-bundle
    HELPER app_fake_helper)
endif()
