# Streams: run tables and sizes.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs1_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_bptree_stream.cpp)

orv_module_test(vozd_refs_stream
  SOURCES tests/stream_runs_test.cpp tests/stream_data_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
