# webkit's tests: pages in a real engine, in process (a Chromium per test
# program: few programs, run with -j2).
orv_qt_test(platform_webkit
  SOURCES tests/webkit_messages_test.cpp tests/webkit_navigation_test.cpp
          tests/webkit_private_test.cpp tests/webkit_files_test.cpp
          tests/webkit_trust_test.cpp
  LIBS platform_webkit platform_appkit platform_testing)
# The home check needs a process whose engine starts after it set HOME.
get_test_property(platform_webkit ENVIRONMENT webkit_test_env)
get_test_property(platform_webkit ENVIRONMENT_MODIFICATION webkit_test_env_mod)
set_tests_properties(platform_webkit PROPERTIES ENVIRONMENT "${webkit_test_env};GTEST_FILTER=-OffTheRecord.*")
add_test(NAME platform_webkit_private COMMAND platform_webkit_tests --gtest_filter=OffTheRecord.*)
set_tests_properties(platform_webkit_private PROPERTIES ENVIRONMENT "${webkit_test_env}"
  ENVIRONMENT_MODIFICATION "${webkit_test_env_mod}")
target_compile_definitions(platform_webkit_tests PRIVATE
  ORV_WEBKIT_PAGE_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/tests/page_server.py")
