# The formatter.
target_sources(vozd_refs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/refs1_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs_format.cpp)

orv_module_test(vozd_refs_format
  SOURCES tests/format_test.cpp
  LIBS vozd_refs orv_testing platform_testing)

# The format dispatcher's row of ReFS 1.x.
orv_module_test(vozd_refs_format_dispatch
  SOURCES tests/format_dispatch_test.cpp
  LIBS vozd_facade orv_testing platform_testing)

# Formatted volumes mounted through the facade and vozdfs.
orv_module_test(vozd_refs_format_mount
  SOURCES tests/format_mount_test.cpp
  LIBS vozd_facade orv_testing platform_testing)
