// A small inode file system for tests of the Unix-like framework: a
// superblock, a metadata journal, one block bitmap, an inode table, inodes
// with up to six extents, directories of fixed-size entries, hard and
// symbolic links. Metadata changes reach the device through the journal at
// Flush, so that a cut at any write leaves the old or the new state; file
// data goes straight to newly allocated blocks before that.
//
// Layout (1024-byte blocks): 0 superblock, 1 journal header, 2..65 journal
// blocks, 66 block bitmap, then the inode table (128-byte inodes, inode 1 is
// the root), then data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "vozd/src/fs_object.h"

namespace toy_fs {

inline constexpr uint32_t kBlockSize = 1024;
inline constexpr uint32_t kJournalBlocks = 64;
inline constexpr uint32_t kMaxExtents = 6;
inline constexpr uint32_t kMaxName = 56;
// Inode flags that only change what the inode answers.
inline constexpr uint32_t kFlagCompressed = 0x1;
inline constexpr uint32_t kFlagCloned = 0x2;
inline constexpr uint32_t kFlagInline = 0x4;
// A type bit the facade's table holds without a driver of its own.
inline constexpr uint64_t kToyType = 0x200000;

#pragma pack(push, 1)
struct SuperRecord {
    char magic[8];
    uint32_t blockSize;
    uint32_t inodeCount;
    uint64_t blocksCount;
    uint64_t freeBlocks;
    uint64_t bitmapStart;
    uint32_t bitmapBlocks;
    uint32_t journalBlocks;
    uint64_t inodeTableStart;
    uint32_t usedInodes;
    uint32_t dirty;
    uint8_t serial[8];
    char label[32];
};

struct ExtentRecord {
    uint32_t logical;
    uint32_t physical;
    uint32_t count;
};

struct InodeRecord {
    uint16_t mode;  // 0: free
    uint16_t links;
    uint32_t flags;
    uint64_t size;
    uint32_t uid;
    uint32_t gid;
    uint64_t writeTime;
    uint64_t changeTime;
    uint32_t extentCount;
    uint32_t reserved;
    ExtentRecord extents[kMaxExtents];
    uint8_t pad[8];
};

struct DirEntry {
    uint32_t inode;  // 0: free slot
    uint8_t nameLength;
    uint8_t type;  // 1 directory, 2 file, 3 symbolic link
    uint16_t reserved;
    char name[kMaxName];
};

struct JournalHeader {
    char magic[8];
    uint32_t count;
    uint32_t committed;
    uint64_t homes[kJournalBlocks];
};
#pragma pack(pop)

static_assert(sizeof(InodeRecord) == 128);
static_assert(sizeof(DirEntry) == 64);
static_assert(sizeof(JournalHeader) <= kBlockSize);

// Writes a fresh volume of `blocks` blocks (0: the whole device) with
// `inodes` inodes.
api::Result Format(api::IDeviceRWBlock* device, uint64_t blocks = 0, uint32_t inodes = 64,
                   const char* label = "toy");

// The driver's factory, for the facade's type table.
VOZD::CFileSystem* CreateToyFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time, api::IBaseLog* log);

// The blocks holding metadata (superblock, journal, bitmap, inode table,
// directory blocks) as a bitmap from `mm` (bit i = block i, least
// significant first), freed by the caller with `mm`; `bits` the number of
// blocks, `clusterPower` log2 of the block size, `count` the blocks set.
api::Result ToyGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                                   api::IMessage* sink, uint8_t** bitmap, uint64_t* bits,
                                   uint32_t* clusterPower, uint64_t* count);

// The on-disk state of a volume image (a committed journal applied).
struct Extent {
    uint32_t logical, physical, count;
};
struct InodeView {
    uint32_t number;
    InodeRecord record;
};
struct Image {
    std::vector<uint8_t> bytes;
    SuperRecord super;

    explicit Image(std::vector<uint8_t> raw);
    const uint8_t* Block(uint64_t n) const { return bytes.data() + n * kBlockSize; }
    bool BitSet(uint64_t block) const;
    InodeRecord Inode(uint32_t number) const;
    std::vector<DirEntry> Entries(uint32_t dirInode) const;
    std::string Data(uint32_t inode) const;
};

// Every used block is the superblock, journal, bitmap, inode table or in
// exactly one used inode's extents, and each of those is marked used; the
// free count, the inode count and every link count agree with the tree.
// Empty when consistent, else what is wrong.
std::string Check(const Image& image);

}  // namespace toy_fs
