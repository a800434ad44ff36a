// SCO OpenServer divvies: a type 0x63 primary partition cut into up to
// eight slices. They are found while the MBR items are built and listed
// (and read through windows) here; nothing writes them.
#pragma once

#include <cstdint>

#include "fdisk/mbr/mbr_item.h"

namespace fdisk {

inline constexpr const char* kSrcScoItem = "fdisk/src/sco/scoitem";
inline constexpr uint8_t kMbrTypeSco = 0x63;
inline constexpr uint32_t kScoSlices = 8;
// Only the first seven slices are looked at: the eighth is the whole area.
inline constexpr uint32_t kScoUsedSlices = 7;

struct SCO_SLICE {
    uint32_t Start;   // in 1 KiB blocks from the divvy area's start
    uint32_t Length;  // in 1 KiB blocks
    char FsType[4];   // "HTFS", "EAFS", "AFS" or zero
    char FsName[6];
    uint8_t Index;
    uint8_t Reserved;
};
static_assert(sizeof(SCO_SLICE) == 20);

struct SCO_INFORMATION {
    api::PARTITION_INFORMATION Partition;
    SCO_SLICE Slice[kScoSlices];
    uint32_t DivisionOffset;  // sectors from the partition's start; 0: no divvy
    uint32_t Reserved;
};
static_assert(sizeof(SCO_INFORMATION) == 200);
using _SLICEDEV_INFO = SCO_INFORMATION;

inline constexpr size_t kScoInfoSize = 8 + sizeof(SCO_INFORMATION);
inline constexpr size_t kScoSliceInfoSize = 8 + sizeof(SCO_SLICE);

// Fills the four records, one per MBR slot; a slot without a divvy keeps
// DivisionOffset 0. Fails only when sector 0 cannot be read.
api::Result FindOpenServerSlices(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                 uint32_t sectorsPerTrack, uint32_t heads, SCO_INFORMATION info[4]);

void TraceSco(api::IBaseLog* log, const SCO_INFORMATION* info, uint32_t sectorSize);

class CScoItem final : public CMbrPartItem {
public:
    CScoItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
             const api::PARTITION_INFORMATION& record, uint32_t slot, const SCO_INFORMATION& sco);

    uint32_t ItemType() const override { return FDISK_ITEM_SCO; }
    api::Result CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override;
    api::Result GetInfo(FDISK_ITEM* info) override;

    api::Result BuildTree(const SCO_INFORMATION* info);
    const SCO_INFORMATION& Information() const { return m_sco; }

private:
    SCO_INFORMATION m_sco;
};

class CScoSliceItem final : public CItem {
public:
    CScoSliceItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                  int64_t partitionStart, const SCO_SLICE& slice, uint32_t divisionOffset);

    uint32_t ItemType() const override { return FDISK_ITEM_SCO_SLICE; }
    api::Result CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override;
    api::Result GetInfo(FDISK_ITEM* info) override;
    api::IDeviceRWBlock* GetDiskRWBlock() override;

    const SCO_SLICE& Slice() const { return m_slice; }

private:
    int64_t m_partitionStart;
    SCO_SLICE m_slice;
    uint32_t m_divisionOffset;
};

}  // namespace fdisk
