# Volume containers, cached runs and integrity state.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_container.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_cachedruns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_integrity.cpp)
