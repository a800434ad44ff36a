# Checksum families, key rules, key ranges and reserved pools.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_checksum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_checksum_volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_keys_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_keyrange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_keyrange_ctx.cpp)
# The families and the key rules read fields of the volume and the table
# without a dynamic type check, so that the tool and the volume-free tests
# link them without the volume's and the tables' code.
if(ORV_SANITIZE)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/refs3_checksum_volume.cpp
    ${CMAKE_CURRENT_LIST_DIR}/refs3_keys_rules.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=vptr")
endif()
orv_module_test(vozd_refs3_sums
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sums_checksum_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sums_tool_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sums_keys_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/sums_keyrange_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
orv_module_test(vozd_refs3_sums_volume
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sums_volume_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
