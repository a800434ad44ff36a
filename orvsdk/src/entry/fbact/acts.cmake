# The file-level backup acts 560 to 566, act 312 for file-level backups and
# the script text of their records.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fbact/fb_acts.cpp)

# The acts through stubAct and the engine manager over POSIX temp trees.
orv_module_test(orv_fb_acts
  SOURCES fbact/tests/fbacts_codes_test.cpp fbact/tests/fbacts_run_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
