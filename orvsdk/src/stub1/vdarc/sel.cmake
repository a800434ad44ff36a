# Virtual-drive archives: copy descriptors, backup selections, restore scenarios, the descriptor built by a backup.
target_sources(orv_stub1 PRIVATE
  vdarc/vdarccore_desc.cpp
  vdarc/vdarcsupp_select.cpp
  vdarc/vdarcsupp_restore.cpp
  vdarc/vdarccore_backup.cpp)

# Selections, restore scenarios and targets over models of disk images.
orv_module_test(orv_vdarc_sel
  SOURCES
    vdarc/tests/sel_select_test.cpp
    vdarc/tests/sel_restore_test.cpp
    vdarc/tests/sel_desc_test.cpp
    vdarc/tests/sel_backup_test.cpp
  LIBS orv_stub1_testing orv_testing vozd_enginefile)
