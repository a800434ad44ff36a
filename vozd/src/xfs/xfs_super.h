// The XFS superblock object: the mount checks, the geometry, the
// allocation-group headers and the conversions between XFS block numbers
// (group << agblklog | block in group) and linear device blocks. The volume
// is always read-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/unixfs/unix_superblock.h"

namespace VOZD {
namespace Xfs {

inline constexpr uint32_t kSuperSize = 512;
inline constexpr uint32_t kSuperMagic = 0x58465342;  // "XFSB"
inline constexpr uint32_t kAgfMagic = 0x58414746;    // "XAGF"
inline constexpr uint32_t kAgiMagic = 0x58414749;    // "XAGI"
inline constexpr uint32_t kAgfSize = 220;
inline constexpr uint32_t kAgiSize = 336;
inline constexpr uint32_t kMaxSuperVersion = 5;

// Offsets in the superblock.
inline constexpr uint32_t kSbBlockSize = 4;
inline constexpr uint32_t kSbDBlocks = 8;
inline constexpr uint32_t kSbUuid = 32;
inline constexpr uint32_t kSbRootIno = 56;
inline constexpr uint32_t kSbAgBlocks = 84;
inline constexpr uint32_t kSbAgCount = 88;
inline constexpr uint32_t kSbVersion = 100;
inline constexpr uint32_t kSbSectSize = 102;
inline constexpr uint32_t kSbInodeSize = 104;
inline constexpr uint32_t kSbInopBlock = 106;
inline constexpr uint32_t kSbLabel = 108;
inline constexpr uint32_t kSbLabelSize = 12;
inline constexpr uint32_t kSbBlockLog = 120;
inline constexpr uint32_t kSbInodeLog = 122;
inline constexpr uint32_t kSbInopbLog = 123;
inline constexpr uint32_t kSbAgBlkLog = 124;
inline constexpr uint32_t kSbInProgress = 126;
inline constexpr uint32_t kSbICount = 128;
inline constexpr uint32_t kSbIFree = 136;
inline constexpr uint32_t kSbFdBlocks = 144;
inline constexpr uint32_t kSbFeatures2 = 200;
inline constexpr uint32_t kSbFeatCompat = 208;
inline constexpr uint32_t kSbFeatRoCompat = 212;
inline constexpr uint32_t kSbFeatIncompat = 216;
inline constexpr uint32_t kSbFeatLogIncompat = 220;
inline constexpr uint32_t kSbCrc = 224;

// Incompatible features the driver reads: file types in directory entries,
// sparse inode chunks and the metadata UUID. Bigtime (0x8) and the rest are
// refused.
inline constexpr uint32_t kIncompatKnown = 0x7;
inline constexpr uint32_t kRoCompatKnown = 0x7;

uint16_t Be16(const uint8_t* p, size_t offset);
uint32_t Be32(const uint8_t* p, size_t offset);
uint64_t Be64(const uint8_t* p, size_t offset);

class CXfsSuperBlock;

// One allocation group's free-space (AGF) and inode (AGI) headers, in host
// order.
class CXfsGroup : public UMemBased {
public:
    CXfsGroup(api::IBaseMemoryManager* mm, CXfsSuperBlock* super);
    ~CXfsGroup();

    Result Init(uint32_t number);

    uint32_t Number() const { return m_number; }
    const uint8_t* Agf() const { return m_pAgf; }
    const uint8_t* Agi() const { return m_pAgi; }
    uint32_t AgfWord(uint32_t offset) const;
    uint32_t AgiWord(uint32_t offset) const;

private:
    Result LogError(Result code, int line) const;

    CXfsSuperBlock* m_pSuper;
    uint8_t* m_pAgf = nullptr;
    uint8_t* m_pAgi = nullptr;
    uint32_t m_number = 0;
};

class CXfsSuperBlock : public CUnixSuperBlock {
public:
    CXfsSuperBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log);
    ~CXfsSuperBlock() override;

    // The mount. `create` is ignored; both trailing parameters must be 0.
    Result Init(api::IDeviceRWBlock* device, api::IBaseStringManager* sm, api::ITime* time,
                uint64_t* status, bool create, uint32_t param1, uint32_t param2);

    // The superblock in host order (UUID, label and CRC as on disk).
    const void* SuperBlock() const override { return m_pSb; }
    const uint8_t* Sb() const { return m_pSb; }
    Result Flush() override;
    uint64_t GetFreeBlocksCount() const override;
    uint64_t GetBlocksCount() const override;
    uint64_t GetInodesCount() const override;
    uint64_t GetFreeInodesCount() const override;
    uint64_t GetUsedInodesCount() const override;
    Result GetInode(uint64_t number, CUnixInode** inode, bool create) override;
    Result UnlinkInode(CUnixInode* inode) override;
    Result GetBitmap(void* buffer, uint64_t offset, uint64_t count) override;
    Result AllocDiskSpace(uint64_t wanted, uint64_t* first, uint64_t* count,
                          uint64_t hint) override;
    Result ReleaseDiskSpace(uint64_t first, uint64_t count, bool discard) override;

    // XFS block number to linear block; `inGroup` (optional) gets the block
    // within its group.
    uint64_t LogicalToPhysicalBlock(uint64_t block, uint32_t* inGroup = nullptr) const;
    uint64_t PhysicalToLogicalBlock(uint64_t linear) const;
    // False when the XFS block number names no block of the volume.
    bool IsValidLogicalBlock(uint64_t block) const;
    Result ReadLogicalBlocks(uint64_t block, void* buffer, uint64_t count) const;
    Result WriteLogicalBlocks(uint64_t block, const void* buffer, uint64_t count);
    // The inode's linear block and byte offset in it; either may be null.
    void GetInodeAddress(uint64_t inode, uint64_t* block, uint32_t* offset) const;
    CXfsGroup* GetAg(uint32_t index) const;
    // Hands each free extent of the group's by-block free-space tree, in
    // linear blocks, to `sink`.
    using FreeExtentSink = void (*)(void* context, uint64_t first, uint64_t count);
    Result ForEachFreeExtent(uint32_t ag, FreeExtentSink sink, void* context) const;
    // The same for the blocks on the group's free list.
    Result ForEachFreeListBlock(uint32_t ag, FreeExtentSink sink, void* context) const;

    // CRC-32C of the buffer with the 4 bytes at `crcOffset` read as zero.
    static uint32_t CalculateCrc32c(const void* buffer, size_t length, size_t crcOffset);

    uint8_t Version() const { return m_version; }
    uint32_t AgCount() const { return m_agCount; }
    uint32_t AgBlocks() const { return m_agBlocks; }
    uint8_t AgBlockLog() const;
    uint32_t SectorSize() const { return m_sectorSize; }
    uint32_t SectorsPerBlock() const { return m_sectorsPerBlock; }
    uint32_t InodeSize() const { return m_inodeSize; }
    uint64_t RootInode() const;
    bool HasCrc() const { return m_version >= 5; }

private:
    Result LogError(Result code, int line) const;
    void ToHostOrder();
    void TraceParameters() const;
    Result CheckGeometry();
    Result InitGroups();

    uint8_t* m_pSb = nullptr;
    CXfsGroup** m_ppGroups = nullptr;
    uint32_t m_groupSlots = 0;
    uint32_t m_agCount = 0;
    uint32_t m_agBlocks = 0;
    uint8_t m_version = 0;
    uint32_t m_sectorSize = 0;
    uint32_t m_sectorsPerBlock = 0;
    uint32_t m_inodeSize = 0;
};

}  // namespace Xfs
}  // namespace VOZD
