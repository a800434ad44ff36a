# Range, count and container maps, the hash index, the pin cache.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_rangemap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_crmap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_pincache.cpp)

set(maps_test_sources
  ${CMAKE_CURRENT_LIST_DIR}/tests/maps_hash_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/maps_rangemap_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/maps_crmap_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/maps_pincache_test.cpp)
orv_module_test(vozd_refs3_maps
  SOURCES ${maps_test_sources}
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
