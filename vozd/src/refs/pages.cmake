# Page access, table roots and the range map.
target_sources(vozd_refs PRIVATE refs1_rangemap.cpp)
orv_module_test(vozd_refs_pages
  SOURCES tests/pages_rangemap_test.cpp
  LIBS vozd_refs_testing)
