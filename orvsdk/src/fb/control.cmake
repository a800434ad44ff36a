# File-level backup: task settings, chain folders and the task file; the task-file fuzz target.
