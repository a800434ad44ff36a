# Block reference counts; reservations, trim and options.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_refcount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_reserve.cpp)
