# File-level backup: task settings, chain folders and the task file; the task-file fuzz target.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fb_controller.cpp)

# The task file, chain folders and the settings of the three modes over temp
# trees; the create run cut after each of its changes.
orv_module_test(orv_fb_control
  SOURCES tests/control_taskfile_test.cpp
  LIBS orv_fb platform_testing)
