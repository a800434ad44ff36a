# Volume information, durable tables, the mount, checkpoints, flush and shutdown.
target_sources(vozd_refs PRIVATE refs1_fs.cpp refs1_mount.cpp refs1_volinfo.cpp refs1_checkpoint.cpp
  refs1_superblock.cpp)
orv_module_test(vozd_refs_volume
  SOURCES tests/volume_records_test.cpp tests/volume_boot_test.cpp tests/volume_mount_test.cpp
          tests/volume_info_test.cpp tests/volume_engine_test.cpp
          tests/volume_tool_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
orv_module_test(vozd_refs_cut SOURCES tests/cut_sweep_test.cpp LIBS vozd_refs orv_testing platform_testing)
