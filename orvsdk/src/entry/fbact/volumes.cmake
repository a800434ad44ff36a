# The engine's volumes as block devices of the file-level backup, and their
# volume paths.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fbact/fb_volumes.cpp)
orv_module_test(orv_fb_volumes
  SOURCES fbact/tests/volumes_mac_test.cpp
  LIBS orv_stub1_entry platform_testing)
if(TARGET orv_fb_volumes_tests)
  # make-sample-mac makes the HFS+ volume with vozdfs.
  add_dependencies(orv_fb_volumes_tests vozdfs)
endif()
