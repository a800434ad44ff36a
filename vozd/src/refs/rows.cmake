# Boot sector, rows, identifiers, checksums, key rules, key ranges, cached pins and pools.
target_sources(vozd_refs PRIVATE
  refs_rows.cpp refs_boot.cpp refs1_checksum.cpp refs1_keys.cpp refs1_keys_rules.cpp refs1_keyrange.cpp
  refs1_keyrange_pins.cpp refs1_cachedpin.cpp)
orv_module_test(vozd_refs_rows
  SOURCES tests/rows_boot_test.cpp tests/rows_rows_test.cpp tests/rows_checksum_test.cpp
          tests/rows_keys_test.cpp tests/rows_keyrange_test.cpp tests/rows_tool_test.cpp
          tests/rows_walk_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
