# Files; the security descriptor cache.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs1_security.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_security_cache.cpp)
