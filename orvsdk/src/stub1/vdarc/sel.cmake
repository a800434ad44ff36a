# Virtual-drive archives: copy descriptors, backup selections, restore scenarios, the descriptor built by a backup.
