# Tree update at checkpoint, write plans, delete queues and triage.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_treeupdate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_treeupdate_bound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_treeupdate_undo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_deletequeue.cpp)

orv_module_test(vozd_refs3_update
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_tree_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/update_write_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/update_rules_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/update_started_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
