# Block reference counts; reservations, trim and options.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_refcount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_reserve.cpp)

orv_module_test(vozd_refs3_refcount
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/refcount_table_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/refcount_reserve_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/refcount_started_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
