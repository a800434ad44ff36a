# The check's comparison of the allocators with what the volume owns. One
# binary, its layouts in separate entries to keep each short.
orv_module_test(vozd_refs3_bitmap
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/bitmap_check_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log3_writer.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing
  ENV GTEST_FILTER=Refs3Bitmap.*:*/Cluster4k)
if(TARGET vozd_refs3_bitmap_tests)
  target_compile_definitions(vozd_refs3_bitmap_tests PRIVATE
    VOZDFS_PATH="$<TARGET_FILE:vozdfs>"
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
  add_dependencies(vozd_refs3_bitmap_tests vozdfs)
  foreach(layout Cluster64k Cluster4kIntegrity Cluster64kIntegrity)
    add_test(NAME vozd_refs3_bitmap_${layout} COMMAND vozd_refs3_bitmap_tests
      --gtest_filter=*/${layout})
  endforeach()
endif()

# The integrity round trip: checksummed runs, code 51, a flipped byte.
orv_module_test(vozd_refs3_integrity_roundtrip
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/integrity_roundtrip_test.cpp
  LIBS vozd_refs3_testing vozd_facade vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_integrity_roundtrip_tests)
  target_compile_definitions(vozd_refs3_integrity_roundtrip_tests PRIVATE
    VOZDFS_PATH="$<TARGET_FILE:vozdfs>")
  add_dependencies(vozd_refs3_integrity_roundtrip_tests vozdfs)
endif()
