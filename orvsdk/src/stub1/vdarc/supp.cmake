# Virtual-drive archives: paths and limits, the known-archive list, archive information and tree.
