# Volume file access and folder deletion: the tool commands.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_folder.cpp)
