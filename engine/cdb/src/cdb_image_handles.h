// Handles of image file systems and tree nodes for every exported image
// function. A node has at most one live handle, made when it is first handed
// out; destroying a node or a file system releases the handles of its whole
// tree, so an old handle is refused with 22 instead of reaching freed memory.
#pragma once

#include <cstdint>

class Ccdb_BaseFileSystem;
class Ccdb_BaseTreeNode;
class Ccdb_ContentReader;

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

// Shared by the exported image functions: the failure line of a call and
// its status; whether the library is started (logged when not).
int cdbi_ImageFail(const char* function, const char* what, int status);
bool cdbi_ImageStarted(const char* function);
// Hands out the handle of a file system just made (null gives 12); one that
// failed its construction is destroyed.
int cdbi_AdoptFileSystem(const char* function, Ccdb_BaseFileSystem* made, uint64_t* handle);
// The checks every add starts with: started, arguments given, the parent a
// live node of a file system; the handle is cleared once they are given.
int cdbi_AddChecks(const char* function, uint64_t parentHandle, const void* date, uint64_t* handle,
                   Ccdb_BaseTreeNode** parent);
// A file's content: the file of the path (8- or 16-bit), or zeros of the
// size without one; a reader that failed its construction is destroyed.
int cdbi_MakeReader(const char* function, const char* path, const unsigned short* widePath,
                    uint64_t sizeInBytes, Ccdb_ContentReader** reader);
// Links a node just made under the parent and hands out its handle; a
// refused node is destroyed with its reader and the handle is 0.
int cdbi_LinkNode(const char* function, Ccdb_BaseTreeNode* parent, Ccdb_BaseTreeNode* node,
                  uint64_t* handle);

// The steps of every create function: started, the argument and the handle
// given, then the file system of make() adopted.
template <typename Make>
int cdbi_CreateFileSystem(const char* function, const void* argument, uint64_t* handle, Make make) {
    if (!cdbi_ImageStarted(function)) {
        return 9;
    }
    if (argument == nullptr || handle == nullptr) {
        return cdbi_ImageFail(function, "invalid input parameter", 22);
    }
    *handle = 0;
    return cdbi_AdoptFileSystem(function, make(), handle);
}
