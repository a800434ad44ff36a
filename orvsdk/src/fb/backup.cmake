# File-level backup: the backup object: backup, estimate, restore and their log.
