# File records and the rows of files and directories.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs1_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_record_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_record_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_record_rows.cpp)

orv_module_test(vozd_refs_record
  SOURCES tests/record_rows_test.cpp tests/record_volume_test.cpp tests/record_file_test.cpp tests/record_format_test.cpp
  LIBS vozd_refs orv_testing platform_testing)

# A power cut after every write of a record run.
orv_module_test(vozd_refs_record_cut
  SOURCES tests/record_cut_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
