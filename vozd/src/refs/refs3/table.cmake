# The table interface, AVL tables and the failover table.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_avl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_failover.cpp)

orv_module_test(vozd_refs3_table
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/table_entry_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/table_avl_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/table_meta_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/table_failover_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
