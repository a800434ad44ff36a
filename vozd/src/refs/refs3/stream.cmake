# Streams: creation, lookup and caches, byte operations.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_io.cpp)

orv_module_test(vozd_refs3_stream_lookup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/stream_lookup_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_stream_data
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/stream_data_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
