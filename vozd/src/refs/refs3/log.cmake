# The volume log: MlLog, the durable log and the start's log step.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_log_durable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_log_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_log_restart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_log_scan.cpp)

orv_module_test(vozd_refs3_log
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/log_area_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log_durable_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log_mount_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log_format_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log3_writer.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
