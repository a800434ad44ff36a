# Checkpoints, commit and flush.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_checkpoint.cpp)

orv_module_test(vozd_refs3_checkpoint
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/checkpoint_record_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
