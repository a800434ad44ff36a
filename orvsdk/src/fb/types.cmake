# File-level backup: the object model, strings, dates, values, the file and
# volume records, the result texts.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_variant.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_errors.cpp)
orv_module_test(orv_fb_types
  SOURCES
    tests/types_object_test.cpp
    tests/types_string_test.cpp
    tests/types_variant_test.cpp
    tests/types_records_test.cpp
  LIBS orv_fb orv_testing)
