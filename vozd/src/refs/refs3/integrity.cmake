# Streams: integrity, range states and copy on write.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_integrity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_cow.cpp)
