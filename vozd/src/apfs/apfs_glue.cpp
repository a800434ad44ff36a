// The inode layer's entry points (ApfsGetInode, ApfsUnlinkInode) live in
// apfs_inode.cpp, and the key layer's in apfs_unlock.cpp.
