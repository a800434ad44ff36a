# File-level backup: storage.
