# Virtual-drive archives: single partitions restored from archive drives.
target_sources(orv_stub1 PRIVATE
  vdarc/vdarccore_restparts.cpp)

# Partitions restored from a model disk standing for an archive drive.
orv_module_test(orv_vdarc_rparts
  SOURCES vdarc/tests/rparts_restore_test.cpp
  LIBS orv_stub1_testing orv_testing platform_testing vozd_enginefile)
