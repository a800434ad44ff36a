# File-level backup: format.
