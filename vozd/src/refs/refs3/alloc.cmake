# Allocator base, child search and region factory.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_alloc_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_region.cpp)

orv_module_test(vozd_refs3_alloc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/alloc_region_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/alloc_search_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/alloc_container_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/alloc_durable_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
