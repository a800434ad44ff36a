# Virtual-drive archives: single partitions restored from archive drives.
target_sources(orv_stub1 PRIVATE
  vdarc/vdarccore_restparts.cpp)
