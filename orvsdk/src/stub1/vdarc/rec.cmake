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

# Index-file records from a fuzzer: a fixed budget as a test; a libFuzzer
# target besides in a fuzzer build.
orv_module_test(orv_vdarc_fuzz
  SOURCES vdarc/fuzz/vdarc_fuzz.cpp
  LIBS orv_stub1)
if(ORV_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(orv_vdarc_libfuzz vdarc/fuzz/vdarc_fuzz.cpp)
  target_compile_definitions(orv_vdarc_libfuzz PRIVATE ORV_LIBFUZZER=1)
  target_compile_options(orv_vdarc_libfuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(orv_vdarc_libfuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(orv_vdarc_libfuzz PRIVATE orv_stub1)
  if(ORV_BUILD_TESTS)
    # A fixed budget from a fixed seed, so that a run is repeatable.
    add_test(NAME orv_vdarc_libfuzzer COMMAND orv_vdarc_libfuzz -seed=1 -runs=20000)
  endif()
endif()
