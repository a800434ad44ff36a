# Checkpoints, commit and flush.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_checkpoint.cpp)

orv_module_test(vozd_refs3_checkpoint
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/checkpoint_record_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_checkpoint_durable
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/checkpoint_durable_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_checkpoint_durable_tests)
  target_compile_definitions(vozd_refs3_checkpoint_durable_tests PRIVATE
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
endif()

orv_module_test(vozd_refs3_checkpoint_tool
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/checkpoint_tool_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_checkpoint_tool_tests)
  target_compile_definitions(vozd_refs3_checkpoint_tool_tests PRIVATE
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
endif()
