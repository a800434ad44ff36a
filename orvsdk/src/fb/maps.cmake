# File-level backup: maps.
