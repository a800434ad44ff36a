# The engine's volumes as block devices of the file-level backup, and their
# volume paths.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fbact/fb_volumes.cpp)
