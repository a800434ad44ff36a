# Backup into a sector archive.
