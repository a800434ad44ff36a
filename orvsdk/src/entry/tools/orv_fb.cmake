# orv_fb, the developer program over file-level backups, and its tests (the
# target is orv_fb_tool, the program orv_fb, as the library owns the name).
add_executable(orv_fb_tool tools/orv_fb.cpp tools/orv_fb_cut.cpp)
set_target_properties(orv_fb_tool PROPERTIES OUTPUT_NAME orv_fb)
target_link_libraries(orv_fb_tool PRIVATE orv_fb)
# backup, restore, info, delete and volpath go through the engine's acts.
target_sources(orv_fb_tool PRIVATE tools/orv_fb_engine.cpp)
target_link_libraries(orv_fb_tool PRIVATE orv_stub1_entry orv_runtime)

# Round trips, the format read by the tests' own reader, increments,
# passwords and crafted backups.
orv_module_test(orv_fb_tool
  SOURCES
    tests/orv_fb_roundtrip_test.cpp
    tests/orv_fb_format_test.cpp
    tests/orv_fb_increment_test.cpp
    tests/orv_fb_password_test.cpp
    tests/orv_fb_crafted_test.cpp
  LIBS orv_fb orv_testing platform_testing)
# Damaged backups, and power cuts after every write.
orv_module_test(orv_fb_tool_damage
  SOURCES tests/orv_fb_damage_test.cpp
  LIBS orv_testing platform_testing)
orv_module_test(orv_fb_tool_cut
  SOURCES tests/orv_fb_cut_test.cpp
  LIBS orv_testing platform_testing)
# backup, restore, info and delete of tasks over POSIX trees through the
# engine's acts; the volumes of a simulated Mac and a sector archive.
orv_module_test(orv_fb_tool_task
  SOURCES tests/orv_fb_task_test.cpp
  LIBS orv_testing platform_testing)
orv_module_test(orv_fb_tool_mac
  SOURCES tests/orv_fb_mac_test.cpp
  LIBS orv_testing platform_testing)
if(TARGET orv_fb_tool_mac_tests)
  target_compile_definitions(orv_fb_tool_mac_tests PRIVATE
    ORV_ARC_TOOL="$<TARGET_FILE:orv_arc_tool>")
  add_dependencies(orv_fb_tool_mac_tests orv_arc_tool vozdfs)
endif()
# Power cuts after every change of a backup through the acts.
orv_module_test(orv_fb_tool_task_cut
  SOURCES tests/orv_fb_task_cut_test.cpp
  LIBS orv_testing platform_testing)
foreach(t orv_fb_tool orv_fb_tool_damage orv_fb_tool_cut orv_fb_tool_task orv_fb_tool_mac
    orv_fb_tool_task_cut)
  if(TARGET ${t}_tests)
    target_compile_definitions(${t}_tests PRIVATE ORV_FB_TOOL="$<TARGET_FILE:orv_fb_tool>")
    add_dependencies(${t}_tests orv_fb_tool)
  endif()
endforeach()
if(ORV_BUILD_TESTS)
  set_tests_properties(orv_fb_tool_cut PROPERTIES TIMEOUT 3000)
  set_tests_properties(orv_fb_tool_damage PROPERTIES TIMEOUT 1500)
  set_tests_properties(orv_fb_tool_task_cut PROPERTIES TIMEOUT 3000)
  set_tests_properties(orv_fb_tool_mac PROPERTIES TIMEOUT 1500)
endif()

# The file-level backup benchmark's short run (scripts/bench-file-backup
# --quick): act 561 beside tar and gzip -6 of the same tree, the restore
# checked by diff -r; its times are printed, not judged.
if(ORV_BUILD_TESTS)
  add_test(NAME orv_bench_file_backup_quick
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/bench-file-backup --quick
      --fb $<TARGET_FILE:orv_fb_tool>)
  set_tests_properties(orv_bench_file_backup_quick PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
