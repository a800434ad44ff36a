# VHD and VHDX images as archives; the incremental backup acts.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_incr.cpp)
target_sources(orv_arc_tool PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_arc_image.cpp)
