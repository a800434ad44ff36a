# The archive act dispatcher, handles and browsing.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arcstub1.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_handles.cpp)
