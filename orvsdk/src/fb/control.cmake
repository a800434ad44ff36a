# File-level backup: task settings, chain folders and the task file; the task-file fuzz target.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fb_controller.cpp)

# The task file, chain folders and the settings of the three modes over temp
# trees; the create run cut after each of its changes.
orv_module_test(orv_fb_control
  SOURCES tests/control_taskfile_test.cpp tests/control_settings_test.cpp
          tests/control_cut_test.cpp tests/control_volume_test.cpp
  LIBS orv_fb orv_testing platform_testing)

# Task files and constraint texts from a fuzzer: a fixed budget as a test
# under the sanitizers; a libFuzzer target besides in a fuzzer build.
orv_module_test(orv_fb_task_fuzz
  SOURCES tests/control_task_fuzz.cpp
  LIBS orv_fb platform_testing)
if(ORV_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(orv_fb_task_libfuzz tests/control_task_fuzz.cpp)
  target_compile_definitions(orv_fb_task_libfuzz PRIVATE ORV_LIBFUZZER=1)
  target_compile_options(orv_fb_task_libfuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(orv_fb_task_libfuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(orv_fb_task_libfuzz PRIVATE orv_fb platform_testing)
  if(ORV_BUILD_TESTS)
    add_test(NAME orv_fb_task_libfuzzer COMMAND orv_fb_task_libfuzz -seed=1 -runs=20000)
  endif()
endif()
