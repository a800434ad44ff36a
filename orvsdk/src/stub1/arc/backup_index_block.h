// The blocks a sector backup keeps in its index file beside the copy
// engine's own: "UID:" marks the file as a backup index of this system,
// "MRG:" lists the archives this one is made of, "BKP:" holds the archive's
// identifiers, paths and increment chain links (backup_info_blocks.h).
// This object reads and writes them, over an index file it opens from a
// locator or one the caller opened, and keeps the can-be-incremented flags
// of a chain consistent across its index files and the archive directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include <memory>

#include "backup_info_blocks.h"
#include "orv/acts.h"

class CModelRoot;
namespace api {
class IDeviceRWBlock;
class IIndexFile;
}  // namespace api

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
inline constexpr size_t kInfoBlockSize = kInfoSize;
inline constexpr uint32_t kSuperVersion = kInfoVersionSuper;

// Archive types of an information block.
inline constexpr uint32_t kArcPartition = kTypePartition;
inline constexpr uint32_t kArcPartitionIncrement = kTypePartitionIncrement;

// The archive directory, which sits above the disk model, lends this to
// keep its rows in line with the index files.
class IBackupIndexDirectory {
public:
    // The row of the archive takes the can-be-incremented flag; a row that
    // changes makes the archive leave the engine's archive list.
    virtual void SyncCanIncrement(ARCHIV_GUID archive, bool canIncrement) = 0;

protected:
    ~IBackupIndexDirectory() = default;
};
// Null until the archive directory is linked in.
IBackupIndexDirectory* BackupIndexDirectory();
void SetBackupIndexDirectory(IBackupIndexDirectory* directory);

class CBackupIndexBlock {
public:
    // Owner of the index file the locator names (opened by Open or Load).
    CBackupIndexBlock(CModelRoot* computer, const _STUB_FILE_INFO* locator);
    // Over an index file the caller opened and closes.
    explicit CBackupIndexBlock(api::IIndexFile* index);
    ~CBackupIndexBlock();
    CBackupIndexBlock(const CBackupIndexBlock&) = delete;
    CBackupIndexBlock& operator=(const CBackupIndexBlock&) = delete;

    // 0 read, 1 append, 2 update.
    uint32_t Open(uint32_t mode);
    void Close();
    bool IsOpen() const { return m_index != nullptr; }
    api::IIndexFile* IndexFile() const { return m_index; }

    // A new super information block with its defaults.
    uint32_t Init();
    // Init, then names the archive the new block describes: its identifier,
    // its part's identifier, base index, path and type.
    uint32_t InitArchive(uint32_t low, uint32_t high, uint32_t partLow, uint32_t partHigh,
                         const char* index, const char* path, uint32_t type);
    // The information block of the archive `id` (null: the one the merge
    // block's last entry names).
    uint32_t Load(const ARCHIV_GUID* id, bool keepOpen);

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
    uint32_t realoc_merge_block(size_t size);
    // Reads the stored merge block again into `buffer` of `size` bytes.
    uint32_t find_and_read_merge_block(uint8_t* buffer, size_t size, uint64_t* stored);
    // Positions the index file on the information block of the layout
    // (of the archive `id` when given) and reads it into the layout.
    uint32_t find_and_read_block(IBackupInfoBlock* block, const ARCHIV_GUID* id);
    // The 16384 bytes of the information block the index file stands on.
    static uint32_t ReadInfoBlock(api::IIndexFile* index, uint8_t* out);
    bool IsArchiveComplex() const;
    // Walks over the entries before the last whose base identifier is `id`.
    uint32_t GetFirstMergedGuid(ARCHIV_GUID id, ARCHIV_GUID& out);
    uint32_t GetNextMergedGuid(ARCHIV_GUID id, ARCHIV_GUID& out);
    uint32_t GetLastMergedGuid(ARCHIV_GUID id, ARCHIV_GUID& out);
    uint32_t GetPrevMergedGuid(ARCHIV_GUID id, ARCHIV_GUID& out);
    int GetArchiveMergedPartNumber() const;
    int GetOndiskPartNumber() const;

    // Appends the information block.
    uint32_t Save();
    // Rewrites the stored information block of this archive and brings the
    // archive directory row in line.
    uint32_t Update();
    // Closes the other branches of the chain the request's base index
    // file belongs to.
    uint32_t UpdateCanIncrement(const _MAKE_INCREMENT_INFO* request);
    uint32_t UpdateCanIncrementChildren();
    void SetCanIncremented(bool on);

    const char* GetArchivePath() const;
    uint32_t GetArchiveType() const;
    const char* GetBaseIndex() const;
    const char* GetParentIndex() const;
    uint32_t GetGeneration() const;
    bool GetCanIncremented() const;
    bool GetCanIncrementChildren() const;
    bool HasChildren() const;
    uint32_t GetChildren() const;
    void GetArchiveGuid(uint32_t* low, uint32_t* high) const;
    ARCHIV_GUID GetArchiveBaseGuid() const;
    ARCHIV_GUID GetArchivePartGuid() const;
    const uint8_t* GetAdditionalData(uint32_t* length) const;
    const uint8_t* GetExcludes(uint32_t* length) const;
    const uint8_t* GetVssWriters(uint32_t* length) const;
    std::unique_ptr<_STUB_FILE_INFO> GetChildIndexFileInfo(uint32_t index) const;

    uint32_t SetArchiveGuid(uint32_t low, uint32_t high);
    uint32_t SetArchiveBaseGuid(uint32_t low, uint32_t high);
    uint32_t SetArchivePartGuid(uint32_t low, uint32_t high);
    uint32_t SetArchivePath(const char* path);
    uint32_t SetArchiveType(uint32_t type);
    // The base index path.
    uint32_t SetArchiveIndex(const char* path);
    uint32_t SetParentIndex(const char* path);
    uint32_t SetIncrementIndex(const char* path);
    uint32_t AddChildIndex(const char* path);
    uint32_t DeleteChildIndex(const char* path);
    uint32_t SetGeneration(uint32_t generation);
    uint32_t AddStrings(const _BACKUP_INFO* record);
    uint32_t AddStrings(const char* comment, CBackupIndexBlock* other);

    const uint8_t* MergeBlock() const { return m_merge.get(); }
    size_t MergeBlockBytes() const { return m_mergeSize; }
    const IBackupInfoBlock* InfoBlock() const { return m_info.get(); }

private:
    uint32_t FindMergeBlock(uint64_t* stored);
    uint32_t MergeCount() const;
    const uint8_t* Entry(uint32_t i) const;
    // An owner's parent or child by its locator; its credentials ours.
    std::unique_ptr<CBackupIndexBlock> LoadRelative(const _STUB_FILE_INFO& where,
                                                    uint32_t* result) const;

    CModelRoot* m_computer = nullptr;
    std::unique_ptr<_STUB_FILE_INFO> m_locator;
    api::IDeviceRWBlock* m_block = nullptr;
    api::IIndexFile* m_index = nullptr;
    bool m_owner = false;
    std::unique_ptr<IBackupInfoBlock> m_info;
    uint32_t m_infoSize = 0;
    std::unique_ptr<uint8_t[]> m_merge;
    bool m_mergeLoaded = false;
    size_t m_mergeSize = 0;
    int m_cursor = 0;
};

}  // namespace StubBackupInfoIndex
