# The query acts.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcstub1_query.cpp
)
# The query acts through the entry over an archive orv_vdarc made.
orv_module_test(orv_vdarc_query
  SOURCES vdarc/tests/query_acts_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing orv_testing platform_testing)
if(TARGET orv_vdarc_query_tests)
  target_compile_definitions(orv_vdarc_query_tests PRIVATE
    ORV_VDARC_TOOL="$<TARGET_FILE:orv_vdarc>")
  add_dependencies(orv_vdarc_query_tests orv_vdarc)
endif()
# The query acts over an archive act 833 made of a simulated Mac's disk0.
orv_module_test(orv_vdarc_query_backup
  SOURCES tests/orv_vdarc_query_backup_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing orv_testing platform_testing)
if(TARGET orv_vdarc_query_backup_tests)
  target_compile_definitions(orv_vdarc_query_backup_tests PRIVATE
    ORV_VDARC_TOOL="$<TARGET_FILE:orv_vdarc>")
  add_dependencies(orv_vdarc_query_backup_tests orv_vdarc vozdfs)
endif()
# Random records of random lengths for every act of the virtual-drive
# range through the public entry, a fixed budget.
orv_module_test(orv_vdarc_acts_fuzz
  SOURCES vdarc/fuzz/vdarc_acts_fuzz.cpp
  LIBS orv_stub1_entry orv_stub1_testing orv_testing platform_testing)
if(TARGET orv_vdarc_acts_fuzz_tests)
  target_compile_definitions(orv_vdarc_acts_fuzz_tests PRIVATE
    ORV_VDARC_TOOL="$<TARGET_FILE:orv_vdarc>")
  add_dependencies(orv_vdarc_acts_fuzz_tests orv_vdarc)
endif()
