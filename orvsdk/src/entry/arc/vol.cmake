# Volume file access and folder deletion: the tool commands.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/arc/arc_folder.cpp)

orv_module_test(orv_arc_folder
  SOURCES arc/tests/arc_folder_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing vozd_enginefile)
