# Global allocator, search strategies and volume analyzer.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_global.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_strategy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_analyzer.cpp)
