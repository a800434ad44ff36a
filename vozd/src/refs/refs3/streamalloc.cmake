# Streams: allocation changes (grow, shrink, runs, trim, reservations).
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_runs.cpp)
