# Virtual-drive archives: descriptor and index-file records, handles and selectors, Hyper-V machine records.
target_sources(orv_stub1 PRIVATE
  vdarc/vdarccore_records.cpp
  vdarc/vdarccore_handles.cpp
  vdarc/vdarcsupphv.cpp)

# Records over real index files, their damage and cut cases; handles,
# selections and the structure dump.
orv_module_test(orv_vdarc_rec
  SOURCES vdarc/tests/rec_records_test.cpp vdarc/tests/rec_handles_test.cpp
    vdarc/tests/rec_hv_test.cpp
  LIBS orv_stub1_testing vozd_enginefile)
