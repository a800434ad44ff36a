# Memory managers, service registry, log channels and streams, time, locks and
# text helpers.
list(APPEND ORV_CORE_SOURCES
  base64.cpp
  guid_text.cpp
  lock.cpp
  log_channel.cpp
  log_stream.cpp
  mem_mgr.cpp
  number_text.cpp
  os_error.cpp
  registry.cpp
  time_manager.cpp
  utc_clock.cpp
)
list(APPEND ORV_CORE_TESTS
  tests/base64_test.cpp
  tests/log_test.cpp
  tests/mem_mgr_test.cpp
  tests/os_error_test.cpp
  tests/registry_test.cpp
  tests/text_test.cpp
  tests/time_test.cpp
)
