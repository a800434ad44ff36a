# File-level backup: file-system objects over volumes mounted by the file-system library.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fb_vozd.cpp)
