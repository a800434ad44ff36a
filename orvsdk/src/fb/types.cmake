# File-level backup: the object model, strings, dates, values, the file and
# volume records, the result texts.
target_sources(orv_fb PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_variant.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fb_errors.cpp)
