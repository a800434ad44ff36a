# targets: the external disks and the system's recovery partition.
