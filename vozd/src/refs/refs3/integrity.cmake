# Streams: integrity, range states and copy on write.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_integrity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_cow.cpp)

orv_module_test(vozd_refs3_integrity_checksum
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/integrity_checksum_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_integrity_state
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/integrity_state_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_integrity_cow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/integrity_cow_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_integrity_setting
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/integrity_setting_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
