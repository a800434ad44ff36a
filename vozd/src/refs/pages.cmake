# Page access, table roots and the range map.
target_sources(vozd_refs PRIVATE refs1_rangemap.cpp refs1_page.cpp refs1_fs_page.cpp refs1_pagecache.cpp
  refs1_root.cpp)
orv_module_test(vozd_refs_pages
  SOURCES tests/pages_rangemap_test.cpp tests/pages_access_test.cpp tests/pages_pin_test.cpp
    tests/pages_cache_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
