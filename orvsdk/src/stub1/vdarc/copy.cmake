# Virtual-drive archives: whole disks copied into virtual drives and back.
target_sources(orv_stub1 PRIVATE
  vdarc/vdarccore_copy.cpp)
