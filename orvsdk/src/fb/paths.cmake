# File-level backup: paths.
