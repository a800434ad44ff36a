# File and directory rows, and the file records of a mounted volume.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_record_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_record_rows.cpp)

orv_module_test(vozd_refs3_record
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/record_rows_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/record_started_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
