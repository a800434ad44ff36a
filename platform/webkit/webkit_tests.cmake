# webkit's tests: pages in a real engine, in process (a Chromium per test
# program: few programs, run with -j2).
orv_qt_test(platform_webkit_messages
  SOURCES tests/webkit_messages_test.cpp
  LIBS platform_webkit platform_appkit platform_testing)
