# Directories and their enumeration.
