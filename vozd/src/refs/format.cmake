# The formatter.
target_sources(vozd_refs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/refs1_format.cpp)

orv_module_test(vozd_refs_format
  SOURCES tests/format_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
