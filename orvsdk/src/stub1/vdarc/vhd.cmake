# Virtual-drive archives: local image blocks, sector views, addresses and the connected-drive list (vhd/).
