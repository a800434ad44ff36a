# Application bundles: a program laid out as macOS lays one out, and signed
# into the build's signature store.
#
# orv_app_bundle(<target> NAME <Name> IDENTIFIER <id> [VERSION <v>]
#                [DIRECTORY <dir>] [MINIMUM_SYSTEM <v>] [RESOURCES <file>...]
#                [TRANSLATIONS <dir>/<lang>.lproj/<table>.ts ...]
#                [INFO_STRINGS <key> <text> ...])
#
# makes <dir>/<Name>.app (default dir: ${CMAKE_BINARY_DIR}/apps) with
#   Contents/Info.plist         identifier, name, executable, version,
#                               the minimum system (LSMinimumSystemVersion),
#                               and each INFO_STRINGS key with its text
#   Contents/MacOS/<Name>       the program
#   Contents/Resources/         the resources, and <lang>.lproj/<table>.qm
#                               compiled by lrelease from each translation
#                               (unfinished entries left out: they show as
#                               their keys)
# The bundle's path is the target property ORV_APP_BUNDLE_DIR.

find_program(ORV_LRELEASE NAMES lrelease-qt6 lrelease
  HINTS /usr/lib/qt6/bin /usr/lib/x86_64-linux-gnu/qt6/bin)

function(orv_app_bundle target)
  cmake_parse_arguments(B "" "NAME;IDENTIFIER;VERSION;DIRECTORY;MINIMUM_SYSTEM" "RESOURCES;TRANSLATIONS;INFO_STRINGS" ${ARGN})
  if(NOT B_NAME OR NOT B_IDENTIFIER)
    message(FATAL_ERROR "orv_app_bundle(${target}) needs a NAME and an IDENTIFIER")
  endif()
  if(NOT B_NAME MATCHES "^[A-Za-z0-9][A-Za-z0-9 ._-]*$")
    message(FATAL_ERROR "orv_app_bundle(${target}): '${B_NAME}' is no plain bundle name")
  endif()
  if(NOT B_IDENTIFIER MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "orv_app_bundle(${target}): '${B_IDENTIFIER}' is no bundle identifier")
  endif()
  if(NOT B_VERSION)
    set(B_VERSION 1.0)
  endif()
  if(NOT B_VERSION MATCHES "^[A-Za-z0-9.+-]+$")
    message(FATAL_ERROR "orv_app_bundle(${target}): '${B_VERSION}' is no version")
  endif()
  if(NOT B_DIRECTORY)
    set(B_DIRECTORY ${CMAKE_BINARY_DIR}/apps)
  endif()
  set(minimum "")
  if(B_MINIMUM_SYSTEM)
    if(NOT B_MINIMUM_SYSTEM MATCHES "^[0-9]+(\\.[0-9]+)*$")
      message(FATAL_ERROR "orv_app_bundle(${target}): '${B_MINIMUM_SYSTEM}' is no system version")
    endif()
    set(minimum "\t<key>LSMinimumSystemVersion</key>\n\t<string>${B_MINIMUM_SYSTEM}</string>\n")
  endif()
  set(extra "")
  list(LENGTH B_INFO_STRINGS info_count)
  math(EXPR info_odd "${info_count} % 2")
  if(info_odd)
    message(FATAL_ERROR "orv_app_bundle(${target}): INFO_STRINGS takes pairs of a key and a text")
  endif()
  while(B_INFO_STRINGS)
    list(POP_FRONT B_INFO_STRINGS info_key info_text)
    if(NOT info_key MATCHES "^[A-Za-z][A-Za-z0-9_.-]*$" OR info_text MATCHES "[<>&\"]")
      message(FATAL_ERROR "orv_app_bundle(${target}): '${info_key}' '${info_text}' is no plain key and text")
    endif()
    string(APPEND extra "\t<key>${info_key}</key>\n\t<string>${info_text}</string>\n")
  endwhile()
  set(app ${B_DIRECTORY}/${B_NAME}.app)
  set(contents ${app}/Contents)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${B_NAME}"
    RUNTIME_OUTPUT_DIRECTORY ${contents}/MacOS
    ORV_APP_BUNDLE_DIR ${app})

  file(GENERATE OUTPUT ${contents}/Info.plist CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>CFBundleDevelopmentRegion</key>
\t<string>en</string>
\t<key>CFBundleExecutable</key>
\t<string>${B_NAME}</string>
\t<key>CFBundleIdentifier</key>
\t<string>${B_IDENTIFIER}</string>
\t<key>CFBundleName</key>
\t<string>${B_NAME}</string>
\t<key>CFBundlePackageType</key>
\t<string>APPL</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${B_VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${B_VERSION}</string>
${minimum}${extra}</dict>
</plist>
")

  set(outputs)
  foreach(res ${B_RESOURCES})
    get_filename_component(abs ${res} ABSOLUTE)
    get_filename_component(name ${res} NAME)
    add_custom_command(OUTPUT ${contents}/Resources/${name}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/Resources
      COMMAND ${CMAKE_COMMAND} -E copy ${abs} ${contents}/Resources/${name}
      DEPENDS ${abs} VERBATIM)
    list(APPEND outputs ${contents}/Resources/${name})
  endforeach()
  foreach(ts ${B_TRANSLATIONS})
    get_filename_component(abs ${ts} ABSOLUTE)
    get_filename_component(table ${ts} NAME_WE)
    get_filename_component(lproj_dir ${abs} DIRECTORY)
    get_filename_component(lproj ${lproj_dir} NAME)
    if(NOT lproj MATCHES "^[A-Za-z0-9_-]+\\.lproj$")
      message(FATAL_ERROR "orv_app_bundle(${target}): ${ts} is not in a <lang>.lproj folder")
    endif()
    if(NOT ORV_LRELEASE)
      message(FATAL_ERROR "orv_app_bundle(${target}): lrelease (qt6-l10n-tools) is not installed")
    endif()
    set(qm ${contents}/Resources/${lproj}/${table}.qm)
    add_custom_command(OUTPUT ${qm}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/Resources/${lproj}
      COMMAND ${ORV_LRELEASE} -silent -nounfinished ${abs} -qm ${qm}
      DEPENDS ${abs} VERBATIM)
    list(APPEND outputs ${qm})
  endforeach()
  if(outputs)
    add_custom_target(${target}_bundle_resources DEPENDS ${outputs})
    add_dependencies(${target} ${target}_bundle_resources)
    # The signature covers the resources: a changed one relinks the program,
    # whose link signs the whole bundle again.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${outputs})
  endif()
  orv_sign_program(${target} IDENTIFIER ${B_IDENTIFIER})
endfunction()
