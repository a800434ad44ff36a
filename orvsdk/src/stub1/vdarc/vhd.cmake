# Virtual-drive archives: local image blocks, sector views, addresses and the connected-drive list (vhd/).
target_sources(orv_stub1 PRIVATE vhd/bitmap_rw.cpp)
# Differencing images over sector archives open them through the Vbf layer.
target_link_libraries(orv_stub1 PUBLIC orv_vbfrwb)
