// What the copies ask of the backup index files, whose functions sit above
// the disk model: they are lent to the model from every binary that links
// them. Without them a copy that needs an index file is refused.
#pragma once

#include <cstdint>

class CModelRoot;
class CPartition;
struct _STUB_FILE_INFO;
namespace api {
class IDeviceRWBlock;
class IIndexFile;
}  // namespace api

class ICopyIndexFiles {
public:
    // Index file open modes.
    static constexpr uint32_t kRead = 0;
    static constexpr uint32_t kWrite = 1;
    // The index file a locator names and its block device, both the
    // caller's (Destroy each); on failure neither is left.
    virtual uint32_t GetFile(CModelRoot* manager, CPartition* partition,
                             const _STUB_FILE_INFO* locator, uint32_t mode,
                             api::IDeviceRWBlock** block, api::IIndexFile** index) = 0;
    // Save: a signature block with the value; check: 0 when one carries it.
    virtual uint32_t SaveLoadIndexSign(bool save, api::IIndexFile* index, uint64_t value) = 0;
    // Appends the partition's block; `source` is the 176-byte locator of
    // the partition the data came from (null: the partition's own).
    virtual uint32_t WritePart(api::IIndexFile* index, CPartition* partition, const void* source,
                               uint32_t arcId1, uint32_t arcId2) = 0;

protected:
    ~ICopyIndexFiles() = default;
};

// Null until the index files are linked in.
ICopyIndexFiles* CopyIndexFiles();
void SetCopyIndexFiles(ICopyIndexFiles* files);
