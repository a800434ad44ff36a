# The formatter and its dispatcher entries.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_format.cpp)

orv_module_test(vozd_refs3_format
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/format_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_format_tests)
  target_compile_definitions(vozd_refs3_format_tests PRIVATE
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py"
    VOZDFS_PATH="$<TARGET_FILE:vozdfs>")
  add_dependencies(vozd_refs3_format_tests vozdfs)
endif()
