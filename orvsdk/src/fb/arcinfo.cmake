# File-level backup: what a stored backup holds, its reference text and its one-sector block device.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_arch_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_rwblock.cpp)

# The reference text and the directory row, with python3's csv reading the
# directory file back; the block device's sector and handle checks.
orv_module_test(orv_fb_arcinfo
  SOURCES tests/arcinfo_text_test.cpp tests/arcinfo_rwblock_test.cpp
  LIBS orv_fb platform_testing)
