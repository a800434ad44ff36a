# The archive act dispatcher, handles and browsing.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arcstub1.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_handles.cpp)

# Archive handles and browsing through the dispatcher; the record-length
# table of the sector-archive acts.
orv_module_test(orv_arc_handles
  SOURCES arc/tests/arc_handles_test.cpp arc/tests/arc_dispatch_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing orv_testing)

# Random records of random lengths for every sector-archive act and the
# incremental acts through the public entry, a fixed budget.
orv_module_test(orv_arc_acts_fuzz
  SOURCES arc/fuzz/arc_acts_fuzz.cpp
  LIBS orv_stub1_entry orv_stub1_testing orv_testing)
