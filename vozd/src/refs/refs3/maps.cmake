# Range, count and container maps, the hash index, the pin cache.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_hash.cpp)
