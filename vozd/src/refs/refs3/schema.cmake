# Schema, object and trash tables; table objects the volume produces.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_objtable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_trash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_fs_produce.cpp)

orv_module_test(vozd_refs3_schema
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/schema_schema_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/schema_objtable_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/schema_trash_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
