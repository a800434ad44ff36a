# The file-level backup acts 560 to 566, act 312 for file-level backups and
# the script text of their records.
