# The check's comparison of the allocators with what the volume owns. One
# binary, its layouts in separate entries to keep each short.
orv_module_test(vozd_refs3_bitmap
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/bitmap_check_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing
  ENV GTEST_FILTER=*LeakedClusters*:*/Cluster4k)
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
