# File-level backup: meta.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fb_storage.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/fb_copy.cpp)
