# Virtual-drive archives: whole disks copied into virtual drives and back.
target_sources(orv_stub1 PRIVATE
  vdarc/vdarccore_copy.cpp)

# Disks copied into drives and back over models of sgdisk-made images,
# checked with the Debian tools.
orv_module_test(orv_vdarc_copy
  SOURCES
    vdarc/tests/copy_backup_test.cpp
    vdarc/tests/copy_restore_test.cpp
    vdarc/tests/copy_cut_test.cpp
    vdarc/tests/copy_increment_test.cpp
    vdarc/tests/copy_mac_test.cpp
  LIBS orv_stub1_testing orv_testing orv_archive_testing vozd_enginefile)

# A dynamic disk from the tree's LVM image writer.
orv_module_test(orv_vdarc_copy_dynamic
  SOURCES vdarc/tests/copy_dynamic_test.cpp
  LIBS orv_stub1_testing orv_testing orv_archive_testing vozd_enginefile)
if(TARGET orv_vdarc_copy_dynamic_tests)
  target_compile_definitions(orv_vdarc_copy_dynamic_tests PRIVATE
    ORV_MAKE_LVM_PV="${PROJECT_SOURCE_DIR}/scripts/make-lvm-pv")
endif()
