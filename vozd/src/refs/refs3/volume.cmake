# The volume object: geometry, page I/O and pinning; the allocator and container interfaces; the test kit.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_page.cpp)

# The test kit every ReFS 3.x test stands on: a volume over a device with a
# test-only allocator and the identity container.
if(TARGET orv_testing)
  orv_add_library(vozd_refs3_testing ${CMAKE_CURRENT_LIST_DIR}/tests/refs3_kit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/refs3_started_kit.cpp)
  target_link_libraries(vozd_refs3_testing PUBLIC vozd_refs orv_testing platform_testing)
  target_compile_definitions(vozd_refs3_testing PRIVATE ORV_TEST_SRCDIR="${CMAKE_CURRENT_SOURCE_DIR}")
endif()

orv_module_test(vozd_refs3_volume
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/volume_fs_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/volume_page_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
