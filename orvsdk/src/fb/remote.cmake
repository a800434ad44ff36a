# File-level backup: FTP, SFTP and root-directory objects.
