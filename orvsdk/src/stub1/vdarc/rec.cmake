# Virtual-drive archives: descriptor and index-file records, handles and selectors, Hyper-V machine records.
target_sources(orv_stub1 PRIVATE
  vdarc/vdarccore_records.cpp)
