# Checksum families, key rules, key ranges and reserved pools.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_checksum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_checksum_volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_keyrange.cpp)
orv_module_test(vozd_refs3_sums
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sums_checksum_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sums_tool_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sums_keys_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sums_keyrange_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
