# The job databases' common core: open, control record, lock, move aside.
