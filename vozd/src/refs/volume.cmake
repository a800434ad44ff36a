# Volume information, durable tables, the mount, checkpoints, flush and shutdown.
