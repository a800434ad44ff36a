// Extended attributes of ext inodes: the entries kept in the inode record
// after its fixed part, and those of the one attribute block that i_file_acl
// names (which several inodes may share). Every change rewrites the area it
// touches whole: entries first (sorted in a block, as the kernel looks them
// up), values packed from the area's end, entry hashes, the block hash and,
// on metadata_csum volumes, the block checksum. Room is checked before
// anything changes, so a refused change leaves both areas as they were.
// Areas read from disk are checked before use; a damaged one gives
// kErrInconsistent and is never written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace VOZD::ExtFS2 {

inline constexpr uint32_t kEaMagic = 0xEA020000;
inline constexpr uint32_t kEaBlockHeaderBytes = 32;
inline constexpr uint32_t kEaEntryBytes = 16;  // before the name
inline constexpr uint32_t kEaGoodOldInodeSize = 128;
inline constexpr uint8_t kEaIndexNone = 64;
// SetEa flags.
inline constexpr uint32_t kEaCreate = 1;
inline constexpr uint32_t kEaReplace = 2;

// The on-disk records, little-endian.
struct EaBlockHeaderRecord {
    uint32_t h_magic;
    uint32_t h_refcount;
    uint32_t h_blocks;
    uint32_t h_hash;
    uint32_t h_checksum;
    uint32_t h_reserved[3];
};
struct EaEntryRecord {
    uint8_t e_name_len;
    uint8_t e_name_index;
    uint16_t e_value_offs;
    uint32_t e_value_inum;
    uint32_t e_value_size;
    uint32_t e_hash;
};
static_assert(sizeof(EaBlockHeaderRecord) == kEaBlockHeaderBytes);
static_assert(sizeof(EaEntryRecord) == kEaEntryBytes);
static_assert(offsetof(EaBlockHeaderRecord, h_checksum) == 16);
static_assert(offsetof(EaEntryRecord, e_hash) == 12);

inline constexpr uint32_t EaEntrySize(uint32_t nameLength) {
    return (nameLength + kEaEntryBytes + 3) & ~3u;
}
inline constexpr uint32_t EaValueSize(uint32_t length) {
    return (length + 3) & ~3u;
}

// The cursor and carrier of one attribute.
struct ExtFsEaEntry {
    const char* name = nullptr;  // without the prefix
    uint8_t nameLength = 0;
    uint8_t nameIndex = 0;
    const char* prefix = "";
    uint8_t prefixLength = 0;
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    uint32_t next = 0;  // offset of the next entry in its area
    uint8_t inInode = 0;
    uint32_t hash = 0;

    struct Prefix {
        const char* text;
        uint8_t length;
        uint8_t index;
        bool whole;  // the full name, never a prefix of a longer one
    };
    static const Prefix PrefixList[9];

    // The prefix text of a stored index ("" for one not in the table).
    static const char* GetPrefix(uint8_t index, uint8_t* length);
    // The index and the stored part of a full name.
    static void SplitName(const char* name, uint32_t length, uint8_t* index, uint32_t* skip);
    // The entry hash of a block entry.
    static uint32_t CalcHash(const char* name, uint8_t nameLength, const void* value,
                             uint32_t valueLength);
};

// The block checksum of metadata_csum volumes.
uint32_t EaBlockChecksum(uint32_t fsSeed, uint64_t block, const uint8_t* data, uint32_t size);
// h_hash from the entry hashes, in list order (0 when one of them is 0).
uint32_t EaBlockHash(const uint8_t* block, uint32_t size);

// What the attribute code asks of its inode.
class IEaHost {
public:
    virtual CUnixSuperBlock* EaSuper() const = 0;
    // The whole inode record and its size (s_inode_size).
    virtual uint8_t* EaRecord() = 0;
    virtual uint32_t EaRecordSize() const = 0;
    // s_rev_level is not 0.
    virtual bool EaDynamicRev() const = 0;
    virtual uint64_t EaBlock() const = 0;
    virtual void EaSetBlock(uint64_t block) = 0;
    virtual void EaInodeChanged() = 0;
    virtual bool EaChecksums() const = 0;
    // The volume's checksum seed.
    virtual uint32_t EaChecksumSeed() const = 0;
    virtual uint64_t EaGoal() const = 0;
    virtual void EaSetGoal(uint64_t goal) = 0;
    // Blocks of the inode gained (positive) or lost.
    virtual void EaBlocksChanged(int64_t blocks) = 0;
    virtual uint64_t EaInodeNumber() const = 0;

protected:
    ~IEaHost() = default;
};

// The attribute operations over one inode; made for each call.
class CExtEa {
public:
    CExtEa(api::IBaseMemoryManager* mm, IEaHost* host) : m_pMM(mm), m_host(host) {}

    bool HasEa();
    // The next entry of the cursor's area (start: a zeroed cursor with
    // inInode set or clear). kErrFailed at the end or without the area.
    Result ReadEaEntry(ExtFsEaEntry* cursor);
    Result GetEa(const char* name, uint32_t length, void* buffer, uint32_t size,
                 uint32_t* outLength, ExtFsEaEntry* found = nullptr);
    Result ListEa(void* buffer, uint32_t size, uint32_t* outLength);
    // Flags 0 either, 1 create only, 2 replace only; a value of size 0 for
    // an existing attribute removes it. `inodeOnly` keeps the attribute in
    // the inode record.
    Result SetEa(const char* name, uint32_t length, const void* value, uint32_t size,
                 uint32_t flags, bool inodeOnly);

    // Where the in-inode area lies: false when the inode has none.
    bool InodeArea(uint32_t* start, uint32_t* end) const;

private:
    struct Item;
    struct Area;

    Result LoadInode(Area* area);
    Result LoadBlock(Area* area);
    Result Parse(Area* area);
    // Bytes the items need in an area (entries, values, terminator).
    static uint32_t Needed(const Area& area);
    void Serialise(Area* area, uint8_t* out) const;
    Result StoreInode(Area* area);
    Result StoreBlock(Area* area);
    // The inode's own copy of its block: a new block or a private copy of a
    // shared one.
    Result CreateEaBlock(Area* area);
    Result CopyEaBlock(Area* area);
    Result FreeEaBlock(Area* area);
    Result LogError(Result code, int line) const;
    api::IBaseLog* GetLog() const;

    api::IBaseMemoryManager* m_pMM;
    IEaHost* m_host;
};

class CExtFsInode;

// SetEa on a driver inode, with the inode-only choice (the inline data code
// keeps "system.data" in the record).
Result SetInodeEa(CExtFsInode* inode, const char* name, uint32_t length, const void* value,
                  uint32_t size, uint32_t flags, bool inodeOnly);

}  // namespace VOZD::ExtFS2
