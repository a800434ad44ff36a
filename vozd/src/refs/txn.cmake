# The transaction context and the table cursors.
target_sources(vozd_refs PRIVATE refs1_trctx.cpp refs1_cursor.cpp refs1_trctx_page.cpp refs1_undo_dispatch.cpp refs1_trctx_queue.cpp)
