# orv_fb against an FTP server on the loopback: network targets fail without
# a connection and without showing their credentials.
