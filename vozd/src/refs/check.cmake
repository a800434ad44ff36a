# The check; the damaged-volume corpus; the file-system fuzz harness.
target_sources(vozd_refs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/refs1_check.cpp)
