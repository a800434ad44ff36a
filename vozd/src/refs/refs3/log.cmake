# The volume log: MlLog, the durable log and the start's log step.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_log_durable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_log_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_log_restart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_log_scan.cpp)
