# The check; the damaged-volume corpus; the file-system fuzz harness.
target_sources(vozd_refs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/refs1_check.cpp)

orv_module_test(vozd_refs_check
  SOURCES tests/check_walk_test.cpp
  LIBS vozd_refs orv_testing platform_testing)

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
