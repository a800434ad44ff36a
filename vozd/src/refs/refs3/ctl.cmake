# Control codes, volume information and the metadata survey.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_ioctl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_volinfo.cpp)

# The check.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_check.cpp)

orv_module_test(vozd_refs3_ctl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ctl_codes_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
