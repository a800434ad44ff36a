# Streams: run tables and sizes.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs1_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_bptree_stream.cpp)
