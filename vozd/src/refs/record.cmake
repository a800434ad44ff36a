# File records and the rows of files and directories.
