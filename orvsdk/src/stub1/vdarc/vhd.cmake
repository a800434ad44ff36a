# Virtual-drive archives: local image blocks, sector views, addresses and the connected-drive list (vhd/).
target_sources(orv_stub1 PRIVATE vhd/bitmap_rw.cpp)
# Differencing images over sector archives open them through the Vbf layer.
target_link_libraries(orv_stub1 PUBLIC orv_vbfrwb)

# Sector views over stores in memory; address texts.
orv_module_test(orv_vdarc_vhd
  SOURCES vdarc/tests/vhd_bitmap_test.cpp vdarc/tests/vhd_address_test.cpp
    vdarc/tests/vhd_drive_list_test.cpp vdarc/tests/vhd_local_image_test.cpp
  LIBS orv_stub1_testing orv_archive_testing)
