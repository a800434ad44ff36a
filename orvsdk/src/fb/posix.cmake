# File-level backup: posix.
