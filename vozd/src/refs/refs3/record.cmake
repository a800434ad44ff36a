# File and directory rows, and the file records of a mounted volume.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_record_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_record_rows.cpp)
