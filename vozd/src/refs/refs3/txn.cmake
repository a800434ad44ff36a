# The transaction context and the cursors.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_trctx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_trctx_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_cursor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_undo_dispatch.cpp)

orv_module_test(vozd_refs3_txn
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/txn_context_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/txn_cursor_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/txn_bptree_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
