# Restore from a sector archive.
