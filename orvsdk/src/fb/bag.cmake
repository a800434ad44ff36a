# File-level backup: bag.
