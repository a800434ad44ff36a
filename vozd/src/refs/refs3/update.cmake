# Tree update at checkpoint, write plans, delete queues and triage.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_treeupdate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_treeupdate_bound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_treeupdate_undo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_deletequeue.cpp)
