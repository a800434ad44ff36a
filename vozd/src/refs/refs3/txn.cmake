# The transaction context and the cursors.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_trctx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_trctx_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_cursor.cpp)
