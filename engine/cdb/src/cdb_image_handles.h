// Handles of image file systems and tree nodes for every exported image
// function. A node has at most one live handle, made when it is first handed
// out; destroying a node or a file system releases the handles of its whole
// tree, so an old handle is refused with 22 instead of reaching freed memory.
#pragma once

#include <cstdint>

class Ccdb_BaseFileSystem;
class Ccdb_BaseTreeNode;

// A new handle for a file system just created.
int cdbi_PutFileSystemHandle(Ccdb_BaseFileSystem* fileSystem, uint64_t* handle);
// 22 for 0 or any handle that is not a live file system.
int cdbi_GetFileSystem(uint64_t handle, Ccdb_BaseFileSystem** fileSystem);
// The node's handle, made on first use; 0 for a null node.
int cdbi_GetNodeHandle(Ccdb_BaseTreeNode* node, uint64_t* handle);
// 22 for 0 or any handle that is not a live tree node.
int cdbi_GetNode(uint64_t handle, Ccdb_BaseTreeNode** node);
// Releases the handles of the node and of every node below it; call before
// destroying them.
void cdbi_ForgetTree(Ccdb_BaseTreeNode* node);
// Releases the file system's handle and those of its tree, then destroys it.
int cdbi_DestroyFileSystem(uint64_t handle);
