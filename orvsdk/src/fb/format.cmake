# File-level backup: format. The backup header, file records, data blocks
# and the meta-information block; split volume headers and split files.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fb_format.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/fb_split_header.cpp)

# The records and blocks byte for byte, with python3's struct and zlib as
# the independent reader.
orv_module_test(orv_fb_format
  SOURCES tests/format_records_test.cpp tests/format_blocks_test.cpp tests/format_data_test.cpp
  LIBS orv_fb platform_testing)
