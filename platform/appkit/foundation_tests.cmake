# Tests of the Foundation names: user defaults, notification centres.
add_executable(foundation_poster tests/foundation_poster.cpp)
target_link_libraries(foundation_poster PRIVATE platform_appkit)

orv_module_test(platform_appkit_foundation THREADS
  SOURCES tests/foundation_defaults_test.cpp tests/foundation_notification_test.cpp
  LIBS platform_appkit platform_testing)
target_compile_definitions(platform_appkit_foundation_tests PRIVATE
  FOUNDATION_POSTER="$<TARGET_FILE:foundation_poster>")
add_dependencies(platform_appkit_foundation_tests foundation_poster)
