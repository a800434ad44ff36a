# Streams: allocation changes (grow, shrink, runs, trim, reservations).
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_runs.cpp)

orv_module_test(vozd_refs3_streamalloc_runs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/streamalloc_runs_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
