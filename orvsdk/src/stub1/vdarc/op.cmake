# Virtual-drive archives: the task log, command hook and locks, connection and integrity check, new index files, registration.
