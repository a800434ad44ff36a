# Merge, rearrange and deletion of archives, snapshot storages.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_delete.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_merge.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_rearrange.cpp)
target_sources(orv_arc_tool PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_arc_merge.cpp)
