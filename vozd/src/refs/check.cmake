# The check; the damaged-volume corpus; the file-system fuzz harness.
target_sources(vozd_refs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/refs1_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs_check_walk.cpp)

orv_module_test(vozd_refs_check
  SOURCES tests/check_walk_test.cpp tests/check_volume_test.cpp
  LIBS vozd_refs vozd_facade orv_testing platform_testing)
if(TARGET vozd_refs_check_tests)
  target_compile_definitions(vozd_refs_check_tests PRIVATE VOZDFS_PATH="$<TARGET_FILE:vozdfs>")
  add_dependencies(vozd_refs_check_tests vozdfs)
endif()

# The damaged-volume corpus in tests/cases, through vozdfs and the walker.
orv_module_test(vozd_refs_corpus
  SOURCES tests/corpus_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs_corpus_tests)
  target_compile_definitions(vozd_refs_corpus_tests PRIVATE VOZDFS_PATH="$<TARGET_FILE:vozdfs>")
  add_dependencies(vozd_refs_corpus_tests vozdfs)
endif()

# Power cuts through vozdfs after every write of each changing command.
orv_module_test(vozd_refs_fscut
  SOURCES tests/fscut_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs_fscut_tests)
  target_compile_definitions(vozd_refs_fscut_tests PRIVATE VOZDFS_PATH="$<TARGET_FILE:vozdfs>")
  add_dependencies(vozd_refs_fscut_tests vozdfs)
endif()

# Patched volumes of our formatter under the file-system harness's rules,
# and what it once found.
orv_module_test(vozd_refs_check_fuzz
  SOURCES tests/check_fuzz_inputs_test.cpp
  LIBS vozd_refs orv_testing platform_testing)

# Checks, mounts and reads of patched volumes (clang, libFuzzer).
if(ORV_BUILD_FUZZERS)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(vozd_refs1_fs_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/refs1_fs_fuzz.cpp)
    target_compile_options(vozd_refs1_fs_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(vozd_refs1_fs_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(vozd_refs1_fs_fuzz PRIVATE vozd_refs orv_core)
  else()
    message(STATUS "ORV_BUILD_FUZZERS needs clang; the ReFS 1.x file-system fuzzer is not built")
  endif()
endif()
