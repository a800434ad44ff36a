# File-level backup: what a stored backup holds, its reference text and its one-sector block device.
