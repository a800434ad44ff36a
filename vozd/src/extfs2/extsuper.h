// The volume-wide state of the own ext2/3/4 driver: the primary superblock
// and the group descriptor table, the mount checks (what can be mounted at
// all, what only read-only), the free counters kept in step with the two
// group bitmaps, the metadata checksums, and the hand-out of blocks and
// inode numbers. Inodes, directories, the journal and the extension reach
// the volume through this object.
//
// Writes go straight to their home blocks (no journal transaction is
// opened), so the first change of a mount clears the valid bit of s_state on
// disk before anything else is written, and a clean Flush sets it again: a
// cut in between leaves a volume the checker knows to examine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/extfs2/ext_ondisk.h"
#include "vozd/src/unixfs/unix_inode.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace VOZD::ExtFS2 {

class CExt2Bitmap;
class CJournal;
class CExtFsInode;
class CExtJournalHost;

// Mount flags ORed into the caller's word.
inline constexpr uint64_t kMountUnsupportedIncompat = 0x100000;
inline constexpr uint64_t kMountBigalloc = 0x900000;
inline constexpr uint64_t kMountInlineData = 0x1100000;
inline constexpr uint64_t kMountReadOnlyFeatures = 0x200000;
inline constexpr uint64_t kMountReplayNeeded = 0x400000;
inline constexpr uint64_t kMountJournalFailed = 0x20000000;

// Counter kinds of the descriptor accessors.
enum BgCounter : int {
    kBgFreeBlocks = 1,
    kBgFreeInodes = 2,
    kBgUsedDirs = 3,
    kBgItableUnused = 4,
};

class CExtSuperBlock : public CUnixSuperBlock {
public:
    CExtSuperBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log);
    ~CExtSuperBlock() override;

    // CUnixSuperBlock.
    const void* SuperBlock() const override { return m_pSuper; }
    Result Flush() override;
    // Everything home while the volume stays marked in use: the ordering
    // points inside an operation that is not over yet.
    Result FlushInUse();
    // How far the volume can grow (defined with the extension).
    Result GetAvailableExpandBlocks(bool full, uint64_t* count) const override;
    uint64_t GetFreeBlocksCount() const override;
    uint64_t GetBlocksCount() const override;
    uint64_t GetInodesCount() const override;
    uint64_t GetFreeInodesCount() const override;
    uint64_t GetUsedInodesCount() const override;
    Result GetInode(uint64_t number, CUnixInode** inode, bool create) override;
    Result UnlinkInode(CUnixInode* inode) override;
    Result GetBitmap(void* buffer, uint64_t offset, uint64_t count) override;
    Result AllocDiskSpace(uint64_t wanted, uint64_t* first, uint64_t* count,
                          uint64_t goal) override;
    Result ReleaseDiskSpace(uint64_t first, uint64_t count, bool dropCached) override;
    // Every write of the volume goes through here: the first one of a mount
    // marks the volume not clean on disk first.
    Result WriteBlocks(uint64_t first, const void* buffer, uint64_t count) override;
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length) const override;

    // Mount-time load: the superblock, the descriptors, the bitmaps and the
    // journal (replayed when allowed). `mountFlags` receives the mount flags
    // above.
    Result Init(api::IDeviceRWBlock* device, api::IBaseStringManager* sm, api::ITime* time,
                uint64_t* mountFlags, bool replayAllowed);

    // Reads and checks the primary superblock, then the descriptors.
    Result LoadSuperBlock(uint64_t* mountFlags);
    // The geometry from the superblock buffer; reallocates the descriptors.
    Result InitLocals();
    // The primary descriptor table (groupBlock 0); a write does nothing
    // while the descriptors are clean. The table is validated after.
    Result ReadWriteDescBlock(uint64_t groupBlock, bool write);
    uint64_t ext2fs_descriptor_block_loc2(uint64_t groupBlock, uint64_t i) const;
    bool BlockGroupHasSuper(uint64_t group) const;
    bool ext2fs_bg_has_super(uint64_t group) const { return BlockGroupHasSuper(group); }

    // The descriptor record of a group (null past the last group).
    uint8_t* GetGroupDesc(uint64_t group) const;
    // 0xFFFFFFFF for a kind outside 1..4.
    uint32_t GetBGCounter(const uint8_t* desc, int kind) const;
    // Also marks the descriptors dirty; a kind outside 1..4 does nothing.
    void SetBGCounter(uint8_t* desc, int kind, uint32_t value);
    uint16_t GetBGFlags(uint64_t group) const;
    void SetBGFlags(uint64_t group, uint16_t flags);
    uint64_t GetBitmapBlkId(uint64_t group, bool inodeBitmap) const;
    void SetBitmapBlkId(uint64_t group, bool inodeBitmap, uint64_t block);
    uint64_t GetInodeTblBlkId(uint64_t group) const;
    void SetInodeTblBlkId(uint64_t group, uint64_t block);
    // The descriptor checksum (gdt_csum or metadata_csum).
    void SetBGChecksum(uint64_t group);
    // What the descriptor checksum of a group should be (0 without either
    // feature).
    uint16_t ComputeBGChecksum(uint64_t group) const;
    bool IsGDTValid() const;
    // Free counters of descriptors and superblock from the bitmaps.
    Result FixFreeSpaceCounters();
    // Takes the next free inode number and marks it used.
    Result GetFirstFreeInode(uint64_t* number);
    // Gives an inode number back (the record itself is left alone).
    Result ReleaseInodeNumber(uint64_t number);
    // The inode bitmap with `inodeBitmap`, else the block bitmap.
    Result GetBitmap(void* buffer, uint64_t offset, uint64_t count, bool inodeBitmap);

    // Where the record of inode `number` lies.
    Result GetInodeTableBlkNum(uint64_t number, uint64_t* block, uint32_t* offset) const;
    // The raw record of an inode through the block cache (inode-size bytes).
    Result ReadInodeRecord(uint64_t number, uint8_t* record) const;
    Result WriteInodeRecord(uint64_t number, const uint8_t* record);

    // The superblock checksum (metadata_csum).
    uint32_t ComputeSuperChecksum() const;
    // s_state: the valid bit clear while this mount has writes not closed
    // cleanly.
    Result MarkVolumeInUse();
    // The clean state the volume is left in at the next clean flush (the
    // valid bit on disk stays clear while writes are open).
    void SetStateValid(bool valid);
    bool IsStateValid() const { return (m_mountState & kStateValid) != 0; }
    // s_state as the volume will be left: 1 clean.
    uint16_t GetVolumeState() const { return m_mountState; }

    // Facts of the volume.
    uint8_t* Raw() const { return m_pSuper; }
    uint32_t Sb32(size_t offset) const { return Le32(m_pSuper, offset); }
    uint16_t Sb16(size_t offset) const { return Le16(m_pSuper, offset); }
    bool HasCompat(uint32_t bits) const { return (Sb32(EXT_SB(s_feature_compat)) & bits) != 0; }
    bool HasIncompat(uint32_t bits) const { return (Sb32(EXT_SB(s_feature_incompat)) & bits) != 0; }
    bool HasRoCompat(uint32_t bits) const {
        return (Sb32(EXT_SB(s_feature_ro_compat)) & bits) != 0;
    }
    void AddRoCompat(uint32_t bits);
    bool HasJournal() const { return HasCompat(kCompatHasJournal); }
    bool Is64Bit() const { return HasIncompat(kIncompat64Bit); }
    bool HasMetadataCsum() const { return HasRoCompat(kRoCompatMetadataCsum); }
    bool HasGdtCsum() const { return HasRoCompat(kRoCompatGdtCsum); }
    // gdt_csum or metadata_csum: descriptors carry checksums and unused
    // counts.
    bool HasGroupChecksums() const { return HasGdtCsum() || HasMetadataCsum(); }
    bool HasExtents() const { return HasIncompat(kIncompatExtents); }
    bool IsExt4() const { return m_ext4; }
    bool IsInitialised() const { return m_initialised; }
    uint32_t GetChecksumSeed() const { return m_csumSeed; }
    uint32_t GetInodeSize() const { return m_inodeSize; }
    uint32_t GetDescSize() const { return m_descSize; }
    uint32_t GetBlocksPerGroup() const { return m_blocksPerGroup; }
    uint32_t GetInodesPerGroup() const { return Sb32(EXT_SB(s_inodes_per_group)); }
    uint32_t GetGroupCount() const { return m_groupCount; }
    uint32_t GetDescBlockCount() const { return m_descBlocks; }
    uint32_t GetFirstDataBlock() const { return Sb32(EXT_SB(s_first_data_block)); }
    uint32_t GetInodeTableBlocks() const { return m_itableBlocks; }
    uint32_t GetClusterShift() const { return m_clusterShift; }
    uint8_t* GetDescBuffer() const { return m_pDesc; }
    bool DescDirty() const { return m_descDirty; }
    void SetDescDirty(bool dirty = true) { m_descDirty = dirty; }
    void SetFreeBlocksCount(uint64_t count);
    void SetFreeInodesCount(uint32_t count);
    void SetBlocksCount(uint64_t count);
    CExt2Bitmap* BlockBitmap() const { return m_pBlockBitmap; }
    CExt2Bitmap* InodeBitmap() const { return m_pInodeBitmap; }
    CJournal* Journal() const { return m_pJournal; }
    uint64_t GetBlockHint() const { return m_blockHint; }
    uint64_t GetInodeHint() const { return m_inodeHint; }
    // Seconds since 1970 of the time source (0 when before 1970 or none).
    uint32_t NowUnix() const;
    // The device turned read-only or the volume was mounted so.
    void SetReadOnly(bool ro) { m_readOnly = ro; }

protected:
    Result LogError(Result code, int line) const;
    void Trace(uint32_t mask, uint32_t indent, const char* format, ...) const;

private:
    friend class CExtJournalHost;

    Result LoadChecks(uint64_t* mountFlags);
    // Seed and checksum checks after every load of the superblock.
    void AfterLoad();
    // Re-reads the superblock and the descriptors (after a replay).
    Result Reload();
    // Opens the journal; `replayed` when the log changed the volume.
    Result StartJournal(uint64_t* mountFlags, bool replayAllowed, bool* replayed);
    // Writes the 1024-byte superblock buffer with a fresh checksum.
    Result WriteSuper();
    uint32_t CountFreeBits(const uint8_t* bytes, uint32_t bits) const;
    uint64_t BlockGroupOf(uint64_t block) const;
    // Whether a run touches a superblock copy, descriptors or a group's
    // bitmaps or inode table.
    bool OverlapsGroupMetadata(uint64_t first, uint64_t count) const;

    uint8_t* m_pSuper = nullptr;
    uint8_t* m_pDesc = nullptr;
    uint32_t m_clusterShift = 0;
    uint32_t m_descBlocks = 0;
    uint32_t m_descSize = 32;
    uint32_t m_blocksPerGroup = 0;
    uint32_t m_groupCount = 0;
    uint32_t m_csumSeed = 0;
    uint32_t m_itableBlocks = 0;
    uint32_t m_inodeSize = 128;
    uint32_t m_sectorSize = 512;
    uint32_t m_sectorsPerBlock = 0;
    bool m_descDirty = false;
    CJournal* m_pJournal = nullptr;
    CExtJournalHost* m_pJournalHost = nullptr;
    bool m_ext4 = false;
    bool m_initialised = false;
    CExt2Bitmap* m_pBlockBitmap = nullptr;
    CExt2Bitmap* m_pInodeBitmap = nullptr;
    uint64_t m_inodeHint = 0;
    uint64_t m_blockHint = 0;
    // The valid bit was cleared on disk for this mount.
    mutable bool m_inUse = false;
    // Inside FlushInUse: the clean state is not written back.
    bool m_keepInUse = false;
    // s_state as found at mount (restored at a clean close).
    uint16_t m_mountState = kStateValid;
    mutable bool m_markingInUse = false;
};

}  // namespace VOZD::ExtFS2
