# File-level backup: format. The backup header, file records, data blocks
# and the meta-information block; split volume headers and split files.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fb_format.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/fb_split_header.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/fb_split_file.cpp)

# The records and blocks byte for byte, with python3's struct and zlib as
# the independent reader.
orv_module_test(orv_fb_format
  SOURCES tests/format_records_test.cpp tests/format_blocks_test.cpp tests/format_data_test.cpp
          tests/format_split_test.cpp tests/format_storage_test.cpp
  LIBS orv_fb platform_testing)

# Backup headers, data files, meta-information blocks, bag streams and
# texts, index dumps and whole backups from a fuzzer: a fixed budget as a test under the sanitizers; a
# libFuzzer target besides in a fuzzer build.
orv_module_test(orv_fb_fuzz
  SOURCES tests/format_fuzz.cpp
  LIBS orv_fb platform_testing)
if(ORV_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(orv_fb_libfuzz tests/format_fuzz.cpp)
  target_compile_definitions(orv_fb_libfuzz PRIVATE ORV_LIBFUZZER=1)
  target_compile_options(orv_fb_libfuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(orv_fb_libfuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(orv_fb_libfuzz PRIVATE orv_fb platform_testing)
  if(ORV_BUILD_TESTS)
    add_test(NAME orv_fb_libfuzzer COMMAND orv_fb_libfuzz -seed=1 -runs=20000)
  endif()
endif()
