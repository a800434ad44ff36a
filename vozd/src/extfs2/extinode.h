// One ext inode in memory: its raw record and checksum, the map of file
// blocks to disk blocks (classic direct and indirect blocks, or an extent
// tree), allocation while writing, truncation, the bytes kept inside the
// record (device numbers, short symbolic links) and the conversion to and
// from the framework's file information record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/extfs2/ext_ondisk.h"
#include "vozd/src/extfs2/extextent.h"
#include "vozd/src/extfs2/extsuper.h"
#include "vozd/src/unixfs/unix_inode.h"

namespace VOZD::ExtFS2 {

// Longest run an extent entry can map.
inline constexpr uint32_t kMaxExtentLength = 32768;

class CExtFsInode : public CUnixInode {
public:
    CExtFsInode(CExtSuperBlock* super, uint64_t number);
    ~CExtFsInode() override;

    void Destroy() const override;
    bool IsCompressed() const override { return false; }
    bool IsCloned() const override { return false; }
    bool IsSparsed() const override { return false; }
    using CUnixInode::LoadBlocks;
    // `blockPath` sends an inode with the inline-data flag through the
    // block mapping.
    Result ReadWriteData(uint64_t position, size_t* done, void* buffer, size_t length, bool write,
                         bool blockPath) override;
    // Maps `count` file blocks from `first`: the disk block (kUnixHole for
    // a hole) and the run length; with `create` holes are allocated and
    // `allocated` tells whether the run is new.
    Result LoadBlocks(uint64_t first, uint64_t count, uint64_t* disk, uint64_t* length,
                      bool ignored, bool create, bool* allocated, uint64_t* last) override;
    Result GetObjectInfo(FileInfo* info, bool clearFirst) const override;
    Result SetObjectInfo(CUnixFileSystem* fs, const FileInfo* info, uint32_t mask) override;
    uint16_t GetMode() const override { return Le16(m_pRecord, EXT_IN(i_mode)); }
    bool IsInlineData() const override;
    uint64_t GetFlags() const override { return Le32(m_pRecord, EXT_IN(i_flags)); }
    // ORs bits into i_flags.
    void SetFlags(uint64_t flags) override;
    void SetUid(uint32_t uid) override;
    void SetGuid(uint32_t gid) override;
    uint32_t GetLinksCount() const override { return Le16(m_pRecord, EXT_IN(i_links_count)); }
    // Both leave the dirty flag alone.
    void IncLinksCount(uint32_t count) override;
    void DecLinksCount(uint32_t count) override;
    uint64_t GetAllocatedBlocks(bool fork) const override;
    void SetAllocatedBlocks(uint64_t count) override;
    uint64_t GetSize(bool fork) const override;
    Result SetSizeValue(uint64_t size) override;
    Result Flush() override;
    // Frees every block from file block `blocks` on.
    Result Truncate(uint64_t blocks) override;
    // Extended attributes: the attribute code's.
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;

    // Loads the record, or with `create` starts a zeroed one (with the
    // extents flag on volumes with extents).
    Result Init(CExtSuperBlock* super, uint64_t number, bool create);
    // Reads the record through the block cache (the checksum is not
    // checked).
    Result Load();
    // Stores the record checksum (metadata_csum) and marks the inode dirty.
    void SetChecksum();
    // The checksum the record should carry.
    uint32_t ComputeChecksum() const;
    // Whether the stored checksum matches (true without metadata_csum).
    bool VerifyChecksum() const;
    // File block and offset in it of a byte position.
    void GetDataBlkNum(uint64_t position, uint64_t* fileBlock, uint32_t* offset) const;
    // An empty extent header in i_block.
    void FillExtentHeader();
    // Creates the extent tree root over i_block.
    Result LoadRootExtent();

    // The raw record (inode-size bytes).
    uint8_t* Record() const { return m_pRecord; }
    uint32_t RecordSize() const { return m_recordSize; }
    CExtSuperBlock* ExtSuper() const { return static_cast<CExtSuperBlock*>(m_pSuper); }
    uint32_t GetChecksumSeed() const { return m_csumSeed; }
    uint32_t GetGeneration() const { return Le32(m_pRecord, EXT_IN(i_generation)); }
    bool HasExtents() const { return (GetFlags() & kInodeFlagExtents) != 0; }
    bool HasExtendedAttributes() const;
    uint64_t GetFileAcl() const;
    void SetFileAcl(uint64_t block);
    void SetMode(uint16_t mode);
    void SetLinksCount(uint16_t count);
    // i_flags replaced as a whole.
    void PutFlags(uint32_t flags);
    // Seconds since 1970.
    void SetTimes(uint32_t atime, uint32_t ctime, uint32_t mtime);
    void SetDtime(uint32_t dtime);
    uint32_t GetExtraIsize() const;
    // The disk block after the run allocated last.
    uint64_t GetBlockGoal() const { return m_blockGoal; }
    void SetBlockGoal(uint64_t goal) { m_blockGoal = goal; }
    CExtentTreeNode* RootExtent() const { return m_pRoot; }
    // The extent cursor: the node that held the last entry found.
    CExtentTreeNode* ExtentCursor() const { return m_pCursor; }
    void SetExtentCursor(CExtentTreeNode* node) { m_pCursor = node; }

protected:
    Result LogError(Result code, int line) const;
    void Trace(uint32_t mask, uint32_t indent, const char* format, ...) const;

    // The two mappers: one run from `first`, and whether more runs follow.
    Result LoadBlocksClassic(uint64_t first, uint64_t count, uint64_t* disk, uint64_t* length,
                             bool create, bool* more);
    Result LoadExtents(uint64_t first, uint64_t count, uint64_t* disk, uint64_t* length,
                       bool create, bool* more);
    Result TruncateClassic(uint64_t keep);
    Result TruncateExtents(uint64_t keep);
    // Frees the data blocks from `keep` (relative to the subtree's first
    // file block) below an indirect block of `level` (1 single .. 3 triple);
    // `emptied` when the block itself was freed too.
    Result TruncateIndirect(uint64_t block, uint32_t level, uint64_t keep, bool* emptied);
    Result ReadWriteInside(uint64_t position, size_t* done, void* buffer, size_t length,
                           bool write);
    Result ReadWriteBlocks(uint64_t position, size_t* done, uint8_t* buffer, size_t length,
                           bool write);
    // Frees a run of blocks (data of a directory, and indirect blocks, are
    // also dropped from the block cache).
    Result FreeRun(uint64_t first, uint64_t count, bool dropCached);

private:
    uint8_t* m_pRecord = nullptr;
    uint32_t m_recordSize = 0;
    uint64_t m_blockGoal = 0;
    CExtentTreeNode* m_pRoot = nullptr;
    CExtentTreeNode* m_pCursor = nullptr;
    uint32_t m_csumSeed = 0;
    bool m_destroying = false;
};

}  // namespace VOZD::ExtFS2
