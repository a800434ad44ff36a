# Range, count and container maps, the hash index, the pin cache.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_hash.cpp)

orv_module_test(vozd_refs3_maps
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/maps_hash_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
