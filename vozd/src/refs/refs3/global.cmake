# Global allocator, search strategies and volume analyzer.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_global.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_strategy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_analyzer.cpp)

orv_module_test(vozd_refs3_global
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/global_strategy_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/global_analyzer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/global_allocator_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/global_container_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
