# The LarkspanX program and its bundles.
#
# app_shell_bundle(<program target> NAME <Name> IDENTIFIER <id>
#                  DIRECTORY <dir> HELPER <helper program target>)
# lays out <dir>/<Name>.app: Info.plist (minimum system 10.12), the program,
# every APP_SHELL_RESOURCES file and the compiled strings table in
# Resources/, the packed helper and the installer service
# (app_helper_payload), the SIP management utility as
# Resources/Veridan SIP Management Utility.app and the disk I/O extension
# the helper installs (Resources/com.veridan-software.tarvex.kext, a
# stand-in); the whole bundle is signed with the maker's team each time the
# program links, after everything else is in place.
function(app_shell_bundle target)
  cmake_parse_arguments(B "" "NAME;IDENTIFIER;DIRECTORY;HELPER" "" ${ARGN})
  if(NOT B_NAME OR NOT B_IDENTIFIER OR NOT B_DIRECTORY OR NOT B_HELPER)
    message(FATAL_ERROR "app_shell_bundle(${target}) needs NAME, IDENTIFIER, DIRECTORY and HELPER")
  endif()
  orv_app_bundle(${target} NAME ${B_NAME} IDENTIFIER ${B_IDENTIFIER}
    DIRECTORY ${B_DIRECTORY}
    MINIMUM_SYSTEM 10.12
    RESOURCES ${APP_SHELL_RESOURCES}
    # The maker's support sites, mailbox and chat widget; user defaults of
    # the same names override them.
    INFO_STRINGS
      HelpDeskSite https://help.veridan-software.com
      SupportMailAddress support@veridan-software.com
      KnowledgeBaseSite https://kb.veridan-software.com
      WidgetBaseURL https://static.zdassets.com
      WidgetKey 5b0d6f3e-8c1a-4e27-9f43-2a7d1c90be64
      MessagingKeyId app_64f1c2a9e07b3d5a18c9f2e4
    TRANSLATIONS ${PROJECT_SOURCE_DIR}/app/shell/resources/en.lproj/Localizable.ts
                 ${APP_SHELL_TRANSLATIONS})
  set(contents ${B_DIRECTORY}/${B_NAME}.app/Contents)
  # The signature store keys a bundle's record by its program's SHA-256:
  # two bundles of the same program (the application and its test copy)
  # would share one record, the last signed. Each program carries the path
  # of its own bundle, so that each has a record of its own.
  set(tag ${CMAKE_CURRENT_BINARY_DIR}/${target}_bundle_tag.cpp)
  file(GENERATE OUTPUT ${tag} CONTENT
"extern const char kAppShellBundleTag[];
__attribute__((used)) const char kAppShellBundleTag[] = \"${B_DIRECTORY}/${B_NAME}.app\";
")
  target_sources(${target} PRIVATE ${tag})
  app_helper_payload(${target}_helper_payload CONTENTS ${contents} HELPER ${B_HELPER})
  get_target_property(payload ${target}_helper_payload APP_HELPER_PAYLOAD_FILES)

  # The SIP utility, signed on its own; copied whole so that its seal holds.
  set(sip_name "Veridan SIP Management Utility")
  set(sip ${contents}/Resources/${sip_name}.app)
  set(sip_program ${sip}/Contents/MacOS/${sip_name})
  add_custom_command(OUTPUT ${sip_program}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${sip}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/Resources
    COMMAND ${CMAKE_COMMAND} -E copy_directory $<TARGET_PROPERTY:sip_utility,ORV_APP_BUNDLE_DIR> ${sip}
    DEPENDS sip_utility
    COMMENT "Copying the SIP utility into ${B_NAME}.app"
    VERBATIM)
  add_custom_target(${target}_sip_utility DEPENDS ${sip_program})

  # The disk I/O extension the helper installs from the application's
  # resources when it starts: a stand-in (its Info.plist and a program
  # file), signed on its own before the bundle's seal covers it.
  set(kext_id com.veridan-software.tarvex.kext)
  set(kext ${contents}/Resources/${kext_id})
  set(kext_source ${CMAKE_CURRENT_BINARY_DIR}/${target}_tarvex)
  file(GENERATE OUTPUT ${kext_source}/Info.plist CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>CFBundleExecutable</key>
\t<string>tarvex</string>
\t<key>CFBundleIdentifier</key>
\t<string>${kext_id}</string>
\t<key>CFBundlePackageType</key>
\t<string>KEXT</string>
\t<key>CFBundleVersion</key>
\t<string>1.0.4</string>
</dict>
</plist>
")
  file(GENERATE OUTPUT ${kext_source}/tarvex CONTENT "tarvex disk I/O extension stand-in 1.0.4\n")
  set(kext_program ${kext}/Contents/MacOS/tarvex)
  add_custom_command(OUTPUT ${kext_program}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${kext}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kext}/Contents/MacOS
    COMMAND ${CMAKE_COMMAND} -E copy ${kext_source}/Info.plist ${kext}/Contents/Info.plist
    COMMAND ${CMAKE_COMMAND} -E copy ${kext_source}/tarvex ${kext_program}
    COMMAND ${CMAKE_COMMAND} -E env SIMMAC_SIGNATURES=${ORV_SIGNATURE_STORE}
            $<TARGET_FILE:sim_codesign> sign --team ${ORV_MAKER_TEAM} --identifier ${kext_id} ${kext}
    DEPENDS sim_codesign ${kext_source}/Info.plist ${kext_source}/tarvex
    COMMENT "Signing the disk I/O extension in ${B_NAME}.app"
    VERBATIM)
  add_custom_target(${target}_tarvex DEPENDS ${kext_program})

  add_dependencies(${target} ${target}_helper_payload ${target}_sip_utility ${target}_tarvex)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${payload} ${sip_program}
    ${kext_program})
endfunction()

set(_larkspanx_sources ${CMAKE_CURRENT_LIST_DIR}/main.cpp)

# apps/LarkspanX.app with the real helper. Building it builds the helper
# and the engine: not part of a plain build of app/ (target larkspanx_bundle).
if(TARGET larkspanx-helper)
  add_executable(LarkspanX EXCLUDE_FROM_ALL ${_larkspanx_sources})
  target_link_libraries(LarkspanX PRIVATE app_shell)
  app_shell_bundle(LarkspanX NAME LarkspanX IDENTIFIER com.veridan-software.larkspanx
    DIRECTORY ${CMAKE_BINARY_DIR}/apps HELPER larkspanx-helper)
  add_custom_target(larkspanx_bundle)
  add_dependencies(larkspanx_bundle LarkspanX)
endif()

# The same program with the fake helper, for the window tests:
# app/shell/test-app/LarkspanX.app (its program is $<TARGET_FILE:larkspanx_test>).
if(ORV_BUILD_TESTS AND TARGET app_fake_helper)
  add_executable(larkspanx_test ${_larkspanx_sources})
  target_link_libraries(larkspanx_test PRIVATE app_shell)
  app_shell_bundle(larkspanx_test NAME LarkspanX IDENTIFIER com.veridan-software.larkspanx
    DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test-app HELPER app_fake_helper)
endif()
