# Streams: allocation changes (grow, shrink, runs, trim, reservations).
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_stream_runs.cpp)

orv_module_test(vozd_refs3_streamalloc_runs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/streamalloc_runs_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_streamalloc_resize
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/streamalloc_resize_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_streamalloc_resize_tests)
  target_compile_definitions(vozd_refs3_streamalloc_resize_tests PRIVATE
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
endif()

orv_module_test(vozd_refs3_streamalloc_trim
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/streamalloc_trim_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_streamalloc_trim_tests)
  target_compile_definitions(vozd_refs3_streamalloc_trim_tests PRIVATE
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
endif()

orv_module_test(vozd_refs3_streamalloc_reserve
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/streamalloc_reserve_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_streamalloc_formatted
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/streamalloc_formatted_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
