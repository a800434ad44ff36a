// The superblock of a one-device Btrfs volume, its chunk map and the fixed
// trees. Read only: nothing is ever written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/api/sp_bitmap.h"
#include "vozd/src/btrfs/btrfs_tree.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace VOZD::Btrfs {

inline constexpr uint64_t kSuperOffset = 0x10000;
inline constexpr uint32_t kSuperSize = 4096;
// The data checksums: tree 7, items (kCsumObjectId, 128, logical address)
// holding one 4-byte CRC-32C per sector from that address on.
inline constexpr uint64_t kCsumTreeId = 7;
inline constexpr uint64_t kCsumObjectId = 0xFFFFFFFFFFFFFFF6ull;
inline constexpr uint8_t kTypeExtentCsum = 128;

// One chunk: a run of logical addresses kept in one place of the device.
struct BtrFsChunk {
    uint64_t logical;
    uint64_t length;
    uint64_t device;  // stripe 0
    uint64_t type;
    uint16_t stripes;
    uint64_t stripeOffsets[2];  // DUP keeps two copies on the device
};

class CBtrFsSuperBlock : public CUnixSuperBlock {
public:
    CBtrFsSuperBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log);
    ~CBtrFsSuperBlock() override;

    const void* SuperBlock() const override { return m_pSuper; }
    uint64_t GetFreeBlocksCount() const override;
    uint64_t GetBlocksCount() const override;
    uint64_t GetInodesCount() const override { return 0; }
    uint64_t GetFreeInodesCount() const override { return 0; }
    uint64_t GetUsedInodesCount() const override { return 0; }
    Result GetInode(uint64_t number, CUnixInode** inode, bool create) override;
    Result UnlinkInode(CUnixInode* inode) override;
    Result GetBitmap(void* buffer, uint64_t offset, uint64_t count) override;
    Result WriteBlocks(uint64_t first, const void* buffer, uint64_t count) override;
    Result AllocDiskSpace(uint64_t wanted, uint64_t* first, uint64_t* count,
                          uint64_t hint) override;
    Result ReleaseDiskSpace(uint64_t first, uint64_t count, bool discard) override;
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length) const override;
    bool IsReadOnly(uint64_t) const override { return true; }

    // Reads and checks the primary superblock (copy 0 only); 0xA0001006
    // when it is not a volume this driver mounts.
    Result Init(api::IDeviceRWBlock* device, api::IBaseStringManager* sm, api::ITime* time,
                uint32_t copy);
    // The mount order: chunk map, root tree, extent tree.
    Result InitChunkTree();
    Result InitRootTree();
    Result InitExtentTree();
    // The default subvolume (the root-tree directory's "default" entry, tree
    // 5 without one) and whether the volume holds other subvolumes.
    Result InitFsTree();
    // Traces the subvolumes the root tree refers to (diagnostics only).
    void ScanFsTree();
    // (tree << 48) | inode; the default subvolume's root is 256 and tree 5
    // is tree 0 in ids. kErrFormatLimit for a tree id of more than 16 bits.
    Result GenerateObjectId(uint64_t tree, uint64_t inode, uint64_t* id) const;
    // The used-space bitmap, one bit per sector: every copy of each extent
    // the extent tree records, and the superblock with its mirrors.
    Result InitBitmap();

    // The device byte position of `length` bytes at a logical address, in
    // copy `copy` of its chunk (DUP keeps two); 0xA000101C when no chunk
    // holds all of them or it has no such copy.
    Result Lbo2Vbo(uint64_t logical, uint64_t length, uint64_t* device, uint32_t copy = 0) const;
    // The copies the chunk of a logical address keeps (0 when none holds it).
    uint32_t Copies(uint64_t logical) const;
    // The checksum tree, when the volume has one (the mount's last step).
    Result InitCsumTree();
    // Data bytes at a logical address: every whole sector they touch is
    // checked against its checksum where the checksum tree holds one, and a
    // sector that fails is taken from the chunk's other copy. No sound copy:
    // kErrBadRecord, nothing of that sector handed out.
    Result ReadData(uint64_t logical, void* buffer, size_t length);
    // Device bytes at any position and length: the partial sectors at either
    // end go through a sector-sized buffer.
    Result ReadDevice(uint64_t device, void* buffer, size_t length) const;
    // The ROOT_ITEM of a tree in the root tree (valid until its next search).
    Result GetTreeRoot(uint64_t id, const uint8_t** data, uint32_t* size, BtrFsKey* key);

    bool CheckHeader() const;
    void TraceHeader() const;
    void Trace(uint32_t mask, uint32_t indent, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));

    const uint8_t* Fsid() const { return m_pSuper + 0x20; }
    uint64_t TotalBytes() const { return Le64(m_pSuper + 0x70); }
    uint64_t BytesUsed() const { return Le64(m_pSuper + 0x78); }
    uint32_t SectorSize() const { return Le32(m_pSuper + 0x90); }
    uint32_t NodeSize() const { return Le32(m_pSuper + 0x94); }
    uint64_t Generation() const { return Le64(m_pSuper + 0x48); }
    uint64_t IncompatFlags() const { return Le64(m_pSuper + 0xBC); }

    uint64_t DefaultTreeId() const { return m_defaultTree; }
    bool HasSubvolumes() const { return m_hasSubvolumes; }
    CBtrFsTree* ChunkTree() const { return m_pChunkTree; }
    CBtrFsTree* RootTree() const { return m_pRootTree; }
    CBtrFsTree* ExtentTree() const { return m_pExtentTree; }
    CBtrFsTreeManager* TreeManager() const { return m_pTreeManager; }
    const BtrFsChunk* Chunks() const { return m_pChunks; }
    uint32_t ChunkCount() const { return m_chunkCount; }

    api::CSpBitmap* Bitmap() const { return m_pBitmap; }

    Result LogErr(Result code, int line) const { return LogError(code, line); }

private:
    // Adds a chunk item (checked) to the map, kept sorted by address.
    Result AddChunk(uint64_t logical, const uint8_t* item, uint32_t size);
    Result LoadSystemChunks();
    // Marks the sectors of every device copy of a logical range used.
    Result MarkUsed(uint64_t logical, uint64_t length);
    Result MarkDeviceUsed(uint64_t device, uint64_t length);
    Result MakeTree(CBtrFsTree** tree, uint64_t id, const uint8_t* rootItem, uint32_t size);
    const BtrFsChunk* ChunkOf(uint64_t logical) const;
    // The checksums of `count` sectors from `logical`; known[i] is 0 where
    // the tree holds none (data written without checksums).
    Result DataChecksums(uint64_t logical, uint32_t count, uint32_t* sums, uint8_t* known);

    uint8_t* m_pSuper = nullptr;
    BtrFsChunk* m_pChunks = nullptr;
    uint32_t m_chunkCount = 0;
    uint32_t m_chunkCapacity = 0;
    CBtrFsTree* m_pChunkTree = nullptr;
    CBtrFsTree* m_pRootTree = nullptr;
    CBtrFsTree* m_pExtentTree = nullptr;
    CBtrFsTree* m_pCsumTree = nullptr;  // none: no checksums to check
    CBtrFsTreeManager* m_pTreeManager = nullptr;
    api::CSpBitmap* m_pBitmap = nullptr;
    uint64_t m_defaultTree = kFsTreeId;
    bool m_hasSubvolumes = false;
};

}  // namespace VOZD::Btrfs
