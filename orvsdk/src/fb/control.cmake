# File-level backup: task settings, chain folders and the task file; the task-file fuzz target.
target_sources(orv_fb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fb_controller.cpp)
