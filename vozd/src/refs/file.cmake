# Files; the security descriptor cache.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs1_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_security.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_security_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs1_security_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs_security_cache.cpp)

orv_module_test(vozd_refs_file
  SOURCES tests/file_security_test.cpp tests/file_object_test.cpp tests/file_volume_test.cpp
  LIBS vozd_refs orv_testing platform_testing)
