# The engine's volumes as block devices of the file-level backup, and their
# volume paths.
