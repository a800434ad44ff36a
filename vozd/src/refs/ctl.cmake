# Control codes and the metadata bitmap.
target_sources(vozd_refs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/refs1_ioctl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_ioctl_objects.cpp)

orv_module_test(vozd_refs_ctl
  SOURCES tests/ctl_codes_test.cpp tests/ctl_metabitmap_test.cpp
  LIBS vozd_refs orv_testing platform_testing)

# A host tree through vozdfs and back.
orv_module_test(vozd_refs_roundtrip
  SOURCES tests/roundtrip_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
