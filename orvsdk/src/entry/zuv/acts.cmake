# The notification and report acts.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/zuv/zuv_stub1.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zuv/zuv_stub1_send.cpp)

orv_module_test(orv_zuv_acts
  SOURCES zuv/tests/acts_settings_test.cpp zuv/tests/acts_account_test.cpp
          zuv/tests/acts_send_test.cpp zuv/tests/acts_mail_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
