# File-level backup: the engine object, the sector-archive storage and the engine services.
