// The exported functions that create UDF and DVD-Video images and add their
// nodes; the generic image functions build, read, walk and destroy them.
#include "cdb/src/ccdb_dvd_file_system.h"
#include "cdb/src/ccdb_file_reader.h"
#include "cdb/src/ccdb_udf_file_system.h"
#include "cdb/src/ccdb_udf_tree_node.h"
#include "cdb/src/ccdb_zero_file_reader.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_image_handles.h"
#include "cdb/src/cdb_private.h"

namespace {

// The node under the parent of the handle: a file reads its source path, or
// zeros of sizeInBlocks blocks without one; a directory has no reader.
template <typename Name>
int Add(const char* function, uint64_t parentHandle, unsigned int isDirectory, int hidden,
        const char* path, const unsigned short* widePath, _UDF_TIMESTAMP* timestamp,
        const Name* name, unsigned int sizeInBlocks, uint64_t* handle) {
    Ccdb_BaseTreeNode* parent = nullptr;
    int status = cdbi_AddChecks(function, parentHandle, timestamp, handle, &parent);
    if (status != 0) {
        return status;
    }
    auto* owner = dynamic_cast<Ccdb_UDFFileSystem*>(parent->GetOwner());
    if (owner == nullptr) {
        return cdbi_ImageFail(function, "the file system is not a UDF one", CDB_INVALID);
    }
    Ccdb_ContentReader* reader = nullptr;
    if (isDirectory == 0) {
        status = cdbi_MakeReader(function, path, widePath, uint64_t{sizeInBlocks} * kCdbBlockSize,
                                 &reader);
        if (status != 0) {
            return status;
        }
    }
    // The reader passes to the node at once, also when the node fails.
    Ccdb_UDFTreeNode* node = nullptr;
    status =
        owner->CreateUDFTreeNode(isDirectory != 0, hidden != 0, reader, timestamp, name, &node);
    if (status != 0) {
        return cdbi_ImageFail(function, "CreateUDFTreeNode() failed", status);
    }
    return cdbi_LinkNode(function, parent, node, handle);
}

}  // namespace

extern "C" {

int cdbCreateUDFFileSystem(const void* context, _CDB_UDF_VERSION version, const char* volumeId,
                           _UDF_TIMESTAMP* timestamp, uint64_t* fileSystem) {
    return cdbi_CreateFileSystem(
        "cdbCreateUDFFileSystem", context, fileSystem, [&]() -> Ccdb_UDFFileSystem* {
            return new Ccdb_UDFFileSystem(version, volumeId, timestamp, nullptr, 1);
        });
}

int cdbCreateDVDFileSystem(const void* context, _CDB_UDF_VERSION version, const char* volumeId,
                           _UDF_TIMESTAMP* timestamp, uint64_t* fileSystem) {
    return cdbi_CreateFileSystem(
        "cdbCreateDVDFileSystem", context, fileSystem, [&]() -> Ccdb_UDFFileSystem* {
            return new Ccdb_DVDFileSystem(version, volumeId, timestamp, nullptr);
        });
}

int cdbAddUDFTreeNode(uint64_t parent, unsigned int isDirectory, int hidden, const char* sourcePath,
                      _UDF_TIMESTAMP* timestamp, const char* name, unsigned int sizeInBlocks,
                      uint64_t* node) {
    return Add("cdbAddUDFTreeNode", parent, isDirectory, hidden, sourcePath, nullptr, timestamp,
               name, sizeInBlocks, node);
}

int cdbAddUDFTreeNodeW(uint64_t parent, unsigned int isDirectory, int hidden,
                       const unsigned short* sourcePath, _UDF_TIMESTAMP* timestamp,
                       const char* name, unsigned int sizeInBlocks, uint64_t* node) {
    return Add("cdbAddUDFTreeNodeW", parent, isDirectory, hidden, nullptr, sourcePath, timestamp,
               name, sizeInBlocks, node);
}

int cdbAddUDFTreeNodeUnicode(uint64_t parent, unsigned int isDirectory, int hidden,
                             const char* sourcePath, _UDF_TIMESTAMP* timestamp,
                             const unsigned short* name, unsigned int sizeInBlocks,
                             uint64_t* node) {
    return Add("cdbAddUDFTreeNodeUnicode", parent, isDirectory, hidden, sourcePath, nullptr,
               timestamp, name, sizeInBlocks, node);
}

int cdbAddUDFTreeNodeUnicodeW(uint64_t parent, unsigned int isDirectory, int hidden,
                              const unsigned short* sourcePath, _UDF_TIMESTAMP* timestamp,
                              const unsigned short* name, unsigned int sizeInBlocks,
                              uint64_t* node) {
    return Add("cdbAddUDFTreeNodeUnicodeW", parent, isDirectory, hidden, nullptr, sourcePath,
               timestamp, name, sizeInBlocks, node);
}

}  // extern "C"
