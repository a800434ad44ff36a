# The transaction context and the table cursors.
target_sources(vozd_refs PRIVATE refs1_trctx.cpp refs1_cursor.cpp refs1_trctx_page.cpp refs1_undo_dispatch.cpp refs1_trctx_queue.cpp)
orv_module_test(vozd_refs_txn
  SOURCES tests/txn_context_test.cpp tests/txn_cursor_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
# Transactions over a started volume (the whole engine).
orv_module_test(vozd_refs_txn_volume
  SOURCES tests/txn_volume_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
