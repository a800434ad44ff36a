# Pages, views, block and read caches, table roots.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_page_tuple.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_page_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_root.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_root_embedded.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_cache.cpp)

orv_module_test(vozd_refs3_pages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pages_tuple_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/pages_cache_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/pages_page_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/pages_root_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/pages_pin_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/pages_plan_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/pages_embedded_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/pages_checksum_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
