# Block reference counts, volume analyzer; reservations, trim and options.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_reserve.cpp)
