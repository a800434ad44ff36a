# orv_vdarc, the developer program over virtual-drive images and archives.
add_executable(orv_vdarc tools/orv_vdarc.cpp tools/orv_vdarc_image.cpp tools/orv_vdarc_archive.cpp
  tools/orv_vdarc_engine.cpp)
target_link_libraries(orv_vdarc PRIVATE orv_stub1_entry orv_runtime)

# The image commands against qemu-img.
orv_module_test(orv_vdarc_image_tool
  SOURCES tests/orv_vdarc_image_test.cpp
  LIBS orv_vbfrwb orv_archive_testing orv_testing platform_testing)
if(TARGET orv_vdarc_image_tool_tests)
  target_compile_definitions(orv_vdarc_image_tool_tests PRIVATE
    ORV_VDARC_TOOL="$<TARGET_FILE:orv_vdarc>" ORV_ARC_TOOL="$<TARGET_FILE:orv_arc_tool>")
  add_dependencies(orv_vdarc_image_tool_tests orv_vdarc orv_arc_tool)
endif()

# archive commands
orv_module_test(orv_vdarc_archive_tool
  SOURCES tests/orv_vdarc_archive_test.cpp
  LIBS orv_testing platform_testing)
if(TARGET orv_vdarc_archive_tool_tests)
  target_compile_definitions(orv_vdarc_archive_tool_tests PRIVATE
    ORV_VDARC_TOOL="$<TARGET_FILE:orv_vdarc>")
  add_dependencies(orv_vdarc_archive_tool_tests orv_vdarc)
endif()
