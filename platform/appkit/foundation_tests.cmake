# Tests of the Foundation names: user defaults, notification centres,
# bundles and their strings.
add_executable(foundation_poster tests/foundation_poster.cpp)
target_link_libraries(foundation_poster PRIVATE platform_appkit)

# A bundle of its own, with strings in two languages.
add_executable(foundation_bundle_probe tests/foundation_bundle_probe.cpp)
target_link_libraries(foundation_bundle_probe PRIVATE platform_appkit)
orv_app_bundle(foundation_bundle_probe NAME "Bundle Probe" IDENTIFIER com.example.probe
  VERSION 2.3 DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  RESOURCES tests/probe/Sample.txt
  TRANSLATIONS tests/probe/en.lproj/Localizable.ts tests/probe/de.lproj/Localizable.ts)

orv_module_test(platform_appkit_foundation THREADS
  SOURCES tests/foundation_defaults_test.cpp tests/foundation_notification_test.cpp
          tests/foundation_bundle_test.cpp tests/foundation_workspace_test.cpp
          tests/foundation_formatters_test.cpp tests/foundation_sound_test.cpp
  LIBS platform_appkit platform_testing)
add_dependencies(platform_appkit_foundation_tests foundation_poster foundation_bundle_probe)
target_compile_definitions(platform_appkit_foundation_tests PRIVATE
  FOUNDATION_POSTER="$<TARGET_FILE:foundation_poster>"
  FOUNDATION_BUNDLE_PROBE="$<TARGET_FILE:foundation_bundle_probe>"
  FOUNDATION_CODESIGN="$<TARGET_FILE:sim_codesign>"
  FOUNDATION_SIGNATURES="${ORV_SIGNATURE_STORE}")

# The URL session against a local https server; openssl makes its CA.
orv_module_test(platform_appkit_url_session THREADS
  SOURCES tests/url_session_test.cpp
  LIBS platform_appkit platform_testing platform_syslog
  ENV ORV_URL_ALLOW_HOSTS=127.0.0.1)
orv_module_test(platform_appkit_url_session_lifecycle THREADS
  SOURCES tests/url_session_lifecycle_test.cpp
  LIBS platform_appkit)

# Timers on the main run loop, on a fake clock and inside a modal run.
orv_qt_test(platform_appkit_timer
  SOURCES tests/foundation_timer_test.cpp tests/controls_app_env.cpp
  LIBS platform_appkit)
