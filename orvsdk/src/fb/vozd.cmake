# File-level backup: file-system objects over volumes mounted by the file-system library.
