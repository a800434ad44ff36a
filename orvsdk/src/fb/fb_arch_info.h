// What a stored file-level backup holds, as the information acts hand it
// out, and the reference text by which the archive directory lists it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arcdir/arcdir_table.h"
#include "fb/fb_types.h"

namespace FB {

// Made by the engine (act 563) and freed by act 564 (FreeFBArchInfo); the
// record owns its texts, both arrays and every copy in them. An empty
// record has every number 0, every text empty, no arrays and compression
// level -1. Field order follows the act's record.
struct FB_ARCH_INFO {
    uint64_t totalSize = 0;          // property 4
    uint64_t dataSize = 0;           // 38
    DATE creationTime = 0;           // 17
    uint64_t archiveId = 0;          // 39: the directory's id of this backup
    String hostPart;                 // 22
    String location;                 // 23: the backup's path after the host part
    String parentArchivePath;        // 27
    uint32_t parentArchiveType = 0;  // 26: 0 none, 1 sector archive, 2 file-level backup
    uint64_t parentArchiveId = 0;    // 40
    String parentLocation;           // 9, without credentials
    uint32_t baseKind = 0;           // 16
    uint64_t baseArchiveId = 0;      // 41
    String comment;                  // meta value "backupComment"
    String includeMask;              // 31
    String excludeMask;              // 32
    uint32_t stateCode = 0;          // 30; kFbPasswordProtected for a locked backup
    uint32_t passwordType = 0;       // 49
    uint32_t splitSize = 0;          // 11
    int32_t compressionLevel = -1;   // 13, -1 when the bag has none
    char** volumes = nullptr;        // the volume spec of each stored volume
    uint32_t volumeCount = 0;
    char** workingSet = nullptr;  // property 1, in order
    uint32_t workingSetCount = 0;

    FB_ARCH_INFO() = default;
    FB_ARCH_INFO(const FB_ARCH_INFO&) = delete;
    FB_ARCH_INFO& operator=(const FB_ARCH_INFO&) = delete;
    ~FB_ARCH_INFO();

    // Replaces an array by malloc'ed copies of `items`; false when out of
    // memory (the array is then empty).
    bool SetVolumes(const StringList& items);
    bool SetWorkingSet(const StringList& items);
    // Frees both arrays and their copies; counts become 0.
    void FreeArrays();
};

// A new empty record (null when out of memory) and its release.
FB_ARCH_INFO* NewFBArchInfo();
void FreeFBArchInfo(FB_ARCH_INFO* info);

// The holder of acts 563 and 564: 20 packed bytes.
#pragma pack(push, 1)
struct FB_ARCH_INFOHOLDER {
    uint32_t flags;
    uint64_t path;    // NUL-terminated UTF-8 text of the backup's path
    uint64_t result;  // FB_ARCH_INFO* or api::IDeviceRWBlock* by the flags

    const char* Path() const { return reinterpret_cast<const char*>(uintptr_t(path)); }
    void* Result() const { return reinterpret_cast<void*>(uintptr_t(result)); }
    void SetResult(const void* p) { result = uint64_t(uintptr_t(p)); }
};
#pragma pack(pop)
static_assert(sizeof(FB_ARCH_INFOHOLDER) == 20);

// Holder flags: what is asked for and, on return, what the result holds.
inline constexpr uint32_t kFBHolderBlock = 1;  // a block device over the contents
inline constexpr uint32_t kFBHolderInfo = 2;   // the backup's FB_ARCH_INFO
inline constexpr uint32_t kFBHolderEmpty = 4;  // an empty FB_ARCH_INFO

// The identifiers and the reference text "fbarch{…}" of one record, which
// it neither owns nor copies.
class CFileLevelBackupInfoHelper {
public:
    // The buffer the archive directory hands to Describe.
    static constexpr size_t kDirectoryBuffer = 500;
    // The longest parent path Read takes back.
    static constexpr size_t kMaxReadPath = 499;

    explicit CFileLevelBackupInfoHelper(FB_ARCH_INFO* info) : m_info(info) {}

    // Writes "fbarch{flags,level,split,total,path}" into `buffer` of `size`
    // bytes and returns its length; a text that would not fit with its
    // terminator (or no record, no buffer) writes an empty text and
    // returns 0.
    size_t Describe(char* buffer, size_t size) const;
    // Reads a text made by Describe (anywhere inside `text`) into the
    // record; the count of numbers read, 0 without a record or "fbarch{".
    int Read(const char* text) const;
    // 51: the characters before the path.
    static size_t LengthOfFixedPartDescr();

    // Low word, then high word into the first two words; true when not 0.
    bool Guid(ArchiveDirectory::ARC_GUID& out) const;
    bool ParentGuid(ArchiveDirectory::ARC_GUID& out) const;
    bool BaseGuid(ArchiveDirectory::ARC_GUID& out) const;
    static bool getGuid(const ArchiveDirectory::ARC_GUID& from, ArchiveDirectory::ARC_GUID& out);
    // "{%08x-%08x}" of the archive id's low and high words; its length (0
    // when it does not fit).
    size_t UniqueIDString(char* buffer, size_t size) const;

private:
    FB_ARCH_INFO* m_info;
};

}  // namespace FB

namespace ArchiveDirectory {
// The directory row of a file-level backup: type 7, its ids, host part,
// location, creation time, data size, comment and the reference text
// (with "!" after it) in ArchiveFlags.
FieldList& operator<<(FieldList& fields, const FB::FB_ARCH_INFO& info);
}  // namespace ArchiveDirectory
