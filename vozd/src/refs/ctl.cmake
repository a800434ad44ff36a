# Control codes and the metadata bitmap.
target_sources(vozd_refs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/refs1_ioctl.cpp)
