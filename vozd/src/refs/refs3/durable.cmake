# Durability of changed tables: the volume's queue of bound sets.
orv_module_test(vozd_refs3_durable
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/durable_queue_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_durable_tests)
  target_compile_definitions(vozd_refs3_durable_tests PRIVATE
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
endif()
