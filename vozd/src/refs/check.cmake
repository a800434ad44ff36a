# The check; the damaged-volume corpus; the file-system fuzz harness.
target_sources(vozd_refs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/refs1_check.cpp)

orv_module_test(vozd_refs_check
  SOURCES tests/check_walk_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
