# Control codes, volume information and the metadata survey.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_ioctl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_volinfo.cpp)

# The check.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_check.cpp)

orv_module_test(vozd_refs3_ctl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ctl_codes_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_ctl_tests)
  target_compile_definitions(vozd_refs3_ctl_tests PRIVATE
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
endif()

orv_module_test(vozd_refs3_ctl_check
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ctl_check_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log3_writer.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_ctl_check_tests)
  target_compile_definitions(vozd_refs3_ctl_check_tests PRIVATE
    VOZDFS_PATH="$<TARGET_FILE:vozdfs>")
  add_dependencies(vozd_refs3_ctl_check_tests vozdfs)
endif()

# The damaged-volume corpus in tests/cases, through vozdfs and the checker.
orv_module_test(vozd_refs3_corpus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/corpus_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_corpus_tests)
  target_compile_definitions(vozd_refs3_corpus_tests PRIVATE
    VOZDFS_PATH="$<TARGET_FILE:vozdfs>"
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
  add_dependencies(vozd_refs3_corpus_tests vozdfs)
endif()

# The file-system harness's rules over crafted inputs; the harness itself
# (clang, libFuzzer).
orv_module_test(vozd_refs3_ctl_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ctl_fuzz_inputs_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
if(ORV_BUILD_FUZZERS)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(vozd_refs3_fs_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/refs3_fs_fuzz.cpp)
    target_compile_options(vozd_refs3_fs_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(vozd_refs3_fs_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(vozd_refs3_fs_fuzz PRIVATE vozd_refs orv_core)
  else()
    message(STATUS "ORV_BUILD_FUZZERS needs clang; the ReFS 3.x file-system fuzzer is not built")
  endif()
endif()
