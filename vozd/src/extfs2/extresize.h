// Growing an ext2/3/4 volume in place after its partition was enlarged: the
// new size is fitted to the group layout, new groups get their descriptors,
// bitmaps and inode tables, the added space becomes free, the resize inode
// is rebuilt and every superblock and descriptor backup is rewritten. A
// volume without the resize inode whose descriptor table must grow gets the
// room behind each copy of the table as resize2fs makes it: the bitmaps and
// inode tables that lie there move elsewhere (file data there is refused).
//
// The whole new layout is computed in memory first; a refusal writes
// nothing. The writes then go in an order a cut can stop anywhere: first the
// valid bit of s_state is cleared, then the blocks no old structure refers
// to (new groups), the old last group's bitmap, the resize inode, the
// backups, the primary descriptors, and last the primary superblock with the
// new size, which commits the extension. A cut before that leaves the old
// volume marked not clean, with only counters and the resize inode for the
// checker to mend.
#pragma once

#include <cstdint>
#include <vector>

#include "core/api/rwblock.h"
#include "vozd/src/extfs2/wndbitmap.h"
#include "vozd/src/fs_object.h"

namespace VOZD::ExtFS2 {

class CExtSuperBlock;

// How the extension reaches the volume: whole blocks by number.
class IExtGrowIo {
public:
    virtual Result ReadBlocks(uint64_t first, void* buffer, uint64_t count) = 0;
    virtual Result WriteBlocks(uint64_t first, const void* buffer, uint64_t count) = 0;
    // Blocks the device holds.
    virtual uint64_t DeviceBlocks() const = 0;
    // Everything written so far reaches the medium before what follows.
    virtual Result Flush() = 0;

protected:
    ~IExtGrowIo() = default;
};

// The volume facts the extension works from, read from a raw superblock.
struct ExtGrowGeometry {
    uint32_t blockSize = 0;
    uint32_t firstData = 0;
    uint32_t blocksPerGroup = 0;
    uint32_t inodesPerGroup = 0;
    uint32_t inodeSize = 0;
    uint32_t descSize = 0;
    uint32_t descPerBlock = 0;
    uint32_t itableBlocks = 0;
    uint32_t reservedGdt = 0;
    uint32_t flexSize = 1;
    uint64_t blocks = 0;
    uint32_t groups = 0;
    uint32_t descBlocks = 0;
    uint32_t compat = 0;
    uint32_t incompat = 0;
    uint32_t roCompat = 0;
    uint32_t backupBgs[2] = {0, 0};
    uint32_t csumSeed = 0;

    // kErrNotRecognised for a superblock the extension cannot read.
    Result Load(const uint8_t* super);
    bool HasSuper(uint64_t group) const;
    bool GroupChecksums() const;
    bool MetadataCsum() const;
    // Groups and descriptor blocks of a volume of `blocks` blocks.
    uint32_t GroupsFor(uint64_t blocks) const;
    uint32_t DescBlocksFor(uint32_t groups) const;
    // Block of the primary superblock's home (1 for 1024-byte blocks).
    uint32_t SuperBlockHome() const { return firstData != 0 || blockSize != 1024 ? firstData : 1; }
};

// The largest block count the volume can reach by this extension (the quick
// answer is the one the volume object asks for).
Result ExtGetAvailableExpandBlocks(const uint8_t* super, bool quick, uint64_t* maximum);

// The wanted count cut back so that the last group holds more than its
// metadata plus 50 blocks; kErrFormatLimit when even one group cannot.
Result ExtFitBlocksInGroup(const ExtGrowGeometry& geo, uint64_t wanted, uint64_t* fitted);

// Checksums of the records the extension writes.
uint16_t ExtDescChecksum(const ExtGrowGeometry& geo, const uint8_t* super, uint64_t group,
                         const uint8_t* desc);
uint32_t ExtSuperChecksum(const uint8_t* super);
uint32_t ExtInodeChecksum(uint32_t seed, uint32_t number, const uint8_t* record, uint32_t size);

// The block view of a volume being grown: a sparse bitmap over every block
// of the grown volume, filled from the on-disk group bitmaps.
class CExtResizeBitmap {
public:
    CExtResizeBitmap(api::IBaseMemoryManager* mm, api::IBaseLog* log);
    ~CExtResizeBitmap();
    CExtResizeBitmap(const CExtResizeBitmap&) = delete;
    CExtResizeBitmap& operator=(const CExtResizeBitmap&) = delete;

    // desc: the old descriptor table of oldGroups groups; the bits of the old
    // last group past the old end (its padding) become free.
    Result Init(const ExtGrowGeometry& geo, const uint8_t* desc, IExtGrowIo* io, uint64_t newBlocks,
                bool groupsAdded);
    // Frame transfer of the sparse bitmap (whole groups).
    Result Read(void* buffer, uint64_t offset, uint64_t count);

    Result MarkAsUsed(uint64_t block, uint64_t count);
    Result MarkAsFree(uint64_t block, uint64_t count);
    bool IsUsed(uint64_t block, uint64_t count);
    // Length found; *first the first block. end is a block number (exclusive).
    uint64_t FindFree(uint64_t count, uint64_t start, uint64_t end, uint64_t flags,
                      uint64_t* first);
    // The bytes of one group's bitmap as stored (padding set in the last).
    Result GetGroupBits(uint64_t group, uint8_t* out);
    uint64_t GetZeros() const;
    uint64_t UsedInGroup(uint64_t group);
    bool IsGroupChanged(uint64_t group) const;
    CExtSpBitmap* Bits() const { return m_pBits; }

    static int32_t WrapRead(void* context, uint64_t& offset, size_t count, void* dst);

private:
    api::IBaseMemoryManager* m_pMm;
    api::IBaseLog* m_pLog;
    CExtSpBitmap* m_pBits = nullptr;
    const ExtGrowGeometry* m_geo = nullptr;
    const uint8_t* m_pDesc = nullptr;
    IExtGrowIo* m_io = nullptr;
    std::vector<uint8_t> m_block;
};

class CExtResize {
public:
    CExtResize(api::IBaseMemoryManager* mm, api::IBaseLog* log);

    // Grows the mounted volume of the superblock object to newBlocks: the
    // object is flushed first and reloaded from the disk after. The same
    // count is 0; a smaller one kErrNotSupported.
    Result Resize(CExtSuperBlock* super, uint64_t newBlocks);
    // Refuses every shrink (another path shrinks).
    Result Shrink(uint64_t current, uint64_t newBlocks) const;

    // The extension over a volume reached through io, from its raw primary
    // superblock (1024 bytes, updated on success). *done receives the block
    // count reached.
    Result Extend(IExtGrowIo* io, uint8_t* super, uint64_t newBlocks, uint64_t* done);

    api::IBaseLog* GetLog() const { return m_pLog; }

private:
    Result LogError(Result code, int line) const;
    Result AllocateGroupBlocks(const ExtGrowGeometry& geo, uint32_t firstNew, uint32_t groups,
                               uint8_t* desc, CExtResizeBitmap* bits);
    // A bitmap or inode table that leaves the room a larger descriptor
    // table needs.
    struct TableMove {
        uint32_t group;
        uint32_t kind;  // 0 block bitmap, 1 inode bitmap, 2 inode table
        uint64_t from;
        uint64_t to;
        uint64_t count;
    };
    // Claims the blocks the grown table takes behind each old copy of it:
    // free ones are marked used, group metadata there is listed to move.
    Result ClaimTableRoom(const ExtGrowGeometry& oldGeo, const ExtGrowGeometry& geo,
                          const uint8_t* oldDesc, CExtResizeBitmap* bits,
                          std::vector<TableMove>* moves,
                          std::vector<std::pair<uint64_t, uint64_t>>* room);
    // New places for what moves, written into the new descriptors; what it
    // leaves outside the table's room (`room`, [first, end) runs) is free.
    Result PlaceMoves(const ExtGrowGeometry& geo, uint8_t* desc, CExtResizeBitmap* bits,
                      std::vector<TableMove>* moves,
                      const std::vector<std::pair<uint64_t, uint64_t>>& room);
    Result RebuildResizeInode(const ExtGrowGeometry& oldGeo, const ExtGrowGeometry& geo,
                              const uint8_t* super, const uint8_t* desc, IExtGrowIo* io,
                              std::vector<std::pair<uint64_t, std::vector<uint8_t>>>* writes);

    api::IBaseMemoryManager* m_pMm;
    api::IBaseLog* m_pLog;
};

}  // namespace VOZD::ExtFS2
