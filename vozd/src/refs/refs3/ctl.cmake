# Control codes, volume information and the metadata survey.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_ioctl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_volinfo.cpp)
