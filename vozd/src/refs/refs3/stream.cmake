# Streams: creation, lookup and caches, byte operations.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_io.cpp)
