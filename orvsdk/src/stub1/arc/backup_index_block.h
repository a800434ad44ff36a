// The blocks a sector backup keeps in its index file beside the copy
// engine's own: "UID:" marks the file as a backup index of this system,
// "MRG:" lists the archives this one is made of, "BKP:" holds the archive's
// identifiers and paths (the super layout, whose texts live in a heap
// inside the block). This object writes them over an index file the caller
// opened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/acts.h"

namespace api {
class IIndexFile;
}

namespace StubBackupInfoIndex {

inline constexpr uint32_t kTagUid = 0x3A444955;    // "UID:"
inline constexpr uint32_t kTagMerge = 0x3A47524D;  // "MRG:"
inline constexpr uint32_t kTagInfo = 0x3A504B42;   // "BKP:"

inline constexpr size_t kUidBlockSize = 48;
// The identifier a "UID:" block carries at byte 32.
extern const uint8_t g_BackupV1Guid[16];

inline constexpr uint32_t kMergeVersion = 0x20111017;
inline constexpr uint32_t kMergeFixedPayload = 0x120;
inline constexpr size_t kMergeOffCount = 36;
inline constexpr size_t kMergeOffEntries = 40;
inline constexpr size_t kMergeEntrySize = 280;
// An entry: archive identifier, base identifier, path, part number.
inline constexpr size_t kEntryOffBase = 8;
inline constexpr size_t kEntryOffPath = 16;
inline constexpr size_t kEntryPathSize = 260;
inline constexpr size_t kEntryOffPart = 276;
// The merge block made for n expected entries.
size_t MergeBlockSize(uint32_t expected);

// The information block, super layout.
inline constexpr size_t kInfoBlockSize = 16384;
inline constexpr uint32_t kSuperFixedPayload = 0x77;
inline constexpr uint32_t kSuperVersion = 0x20121212;
inline constexpr size_t kInfoOffVersion = 32;
inline constexpr size_t kInfoOffArchive = 36;
inline constexpr size_t kInfoOffBase = 44;
inline constexpr size_t kInfoOffPart = 52;
inline constexpr size_t kInfoOffChildren = 60;
inline constexpr size_t kInfoOffGeneration = 64;
inline constexpr size_t kInfoOffCanIncrement = 68;
inline constexpr size_t kInfoOffCanIncrementChildren = 69;
inline constexpr size_t kInfoOffType = 70;
inline constexpr size_t kSuperOffNextFree = 82;
inline constexpr size_t kSuperOffChildrenStart = 86;
inline constexpr size_t kSuperOffChildrenEnd = 90;
inline constexpr size_t kSuperOffFree = 94;
inline constexpr size_t kSuperOffArchivePath = 102;
inline constexpr size_t kSuperOffBaseIndexPath = 106;
inline constexpr size_t kSuperOffParentIndexPath = 110;
inline constexpr size_t kSuperOffIncrementIndexPath = 114;
inline constexpr size_t kSuperHeap = 150;
inline constexpr size_t kSuperOffEndMarker = 16380;

// Archive types of an information block.
inline constexpr uint32_t kArcPartition = 1;
inline constexpr uint32_t kArcPartitionIncrement = 2;

class CBackupIndexBlock {
public:
    // Over an index file the caller opened and closes.
    explicit CBackupIndexBlock(api::IIndexFile* index);
    ~CBackupIndexBlock();
    CBackupIndexBlock(const CBackupIndexBlock&) = delete;
    CBackupIndexBlock& operator=(const CBackupIndexBlock&) = delete;

    // 0 when the file's "UID:" block carries this system's identifier,
    // else 0x12023.
    uint32_t CheckBackupUUID();
    // Appends the "UID:" block unless a valid one is there.
    uint32_t WriteBackupUUID();

    // A merge block for `expected` entries: the stored one when the file
    // has one of this version (changed in place by WriteMergeBlock), else
    // a new empty one (appended).
    uint32_t CreateMergeBlock(uint32_t expected);
    // 0x12027 when the entry does not fit, 0x10060 for a path of more
    // than 259 characters.
    uint32_t AddMergedArchiveEx(const char* path, ARCHIV_GUID archive, ARCHIV_GUID base,
                                uint32_t partNumber);
    uint32_t WriteMergeBlock();
    // The last entry's archive identifier: 0x20025 with no entry.
    uint32_t GetArchiveGuid(ARCHIV_GUID& out);
    // Entries less one; -1 without merge block.
    int GetMergedNumber() const;

    // A new information block with its defaults.
    uint32_t Init();
    uint32_t SetArchiveGuid(uint32_t low, uint32_t high);
    uint32_t SetArchivePartGuid(uint32_t low, uint32_t high);
    // The base index path.
    uint32_t SetArchiveIndex(const char* path);
    uint32_t SetArchivePath(const char* path);
    uint32_t SetArchiveType(uint32_t type);
    // Appends the information block.
    uint32_t Save();

    const uint8_t* MergeBlock() const { return m_merge; }
    const uint8_t* InfoBlock() const { return m_info; }

private:
    uint32_t SetText(size_t slot, const char* text);
    uint32_t FindMergeBlock(uint64_t* stored);

    api::IIndexFile* m_index;
    uint8_t* m_info = nullptr;
    uint8_t* m_merge = nullptr;
    size_t m_mergeSize = 0;
    bool m_mergeLoaded = false;
};

}  // namespace StubBackupInfoIndex
