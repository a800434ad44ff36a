# Volume containers, cached runs and integrity state.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_container.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_cachedruns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_integrity.cpp)

orv_module_test(vozd_refs3_container
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/container_table_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
orv_module_test(vozd_refs3_container_reserve
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/container_reserve_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
orv_module_test(vozd_refs3_container_integrity
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/container_integrity_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
orv_module_test(vozd_refs3_container_started
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/container_started_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_container_started_tests)
  target_compile_definitions(vozd_refs3_container_started_tests PRIVATE
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
endif()
