# Checkpoints, commit and flush.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_checkpoint.cpp)
