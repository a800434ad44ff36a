# File-level backup: meta.
