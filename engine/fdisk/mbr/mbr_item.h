// An MBR disk in the item tree: the primary partitions, the extended one
// with its logical partitions, and the free blocks between them. Every edit
// rewrites the MBR and the whole EBR chain at once; the tree follows only a
// write that succeeded.
#pragma once

#include <cstdint>

#include "fdisk/disk_item.h"

namespace fdisk {

inline constexpr const char* kSrcMbrItem = "fdisk/src/mbr/mbritem";

class CMbrPartItem;

// Answer of code 256 on a partition item.
struct MBR_PART_INFORMATION {
    uint32_t ItemType;
    uint32_t Reserved;
    api::PARTITION_INFORMATION Partition;
    uint64_t SlotIndex;
};
static_assert(sizeof(MBR_PART_INFORMATION) == 48);

struct MBR_LAYOUT_INFO {
    uint32_t Primaries;  // used, the extended partition included
    uint32_t Extended;
    uint32_t Logical;
};
static_assert(sizeof(MBR_LAYOUT_INFO) == 12);

inline constexpr size_t kMbrDiskInfoSize = 8 + sizeof(api::DISK_INFORMATION);
inline constexpr uint8_t kMbrNewPartitionType = 4;

// A new MBR disk item, in no list yet.
api::Result NewMbrDiskItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                           CDiskItem** out);

class CMbrDiskItem final : public CDiskItem {
public:
    using CDiskItem::CDiskItem;
    ~CMbrDiskItem() override;

    uint32_t ItemType() const override { return FDISK_ITEM_MBR_DISK; }
    api::Result CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override;
    api::Result GetInfo(FDISK_ITEM* info) override;

    // The extended layout is translated into the cached classic one first.
    api::Result BuildTree(api::DRIVE_LAYOUT_INFORMATION_EX* layout) override;
    api::Result BuildTree(const api::DRIVE_LAYOUT_INFORMATION* layout);
    api::Result GetFdiskExtents(FDISK_EXTENTS* extents, uint32_t capacity) override;

    api::Result CheckTree();
    // Whether the disk's tables still are what the items show.
    api::Result CheckDriveLayout();
    // Writes the used items as the MBR and its EBR chain.
    api::Result WriteDriveLayout();
    api::Result ResizeAndMovePartition(CMbrPartItem* item, const FDISK_RESIZE_MOVE* request,
                                       bool test, FDISK_RESIZE_MOVE* answer);
    api::Result GrowPartition(CMbrPartItem* item, uint64_t size);
    api::Result CreatePartition(CMbrPartItem* freeItem, const FDISK_CREATE_VOLUME_BASIC& request,
                                api::PARTITION_INFORMATION* created);
    api::Result DeletePartition(CMbrPartItem* item);
    api::Result SetPartitionType(CMbrPartItem* item, uint8_t type);

    // The lowest slot 0 to 3 that no used primary item holds; kErrInvalid
    // when none is free or a slot is held twice.
    api::Result GetFreePrimarySlot(uint32_t* slot);
    static uint32_t GetNewPartNum(const api::DRIVE_LAYOUT_INFORMATION* layout);
    MBR_LAYOUT_INFO GetBasicLayoutInfo() const;
    CMbrPartItem* GetPartition2(int64_t start, int64_t length, bool primary) const;
    CMbrPartItem* Extended() const;
    api::Result GetCreateVolume(CMbrPartItem* freeItem, FDISK_GET_CREATE_VOLUME* answer);
    api::Result GetCreateVolumeBasic(CMbrPartItem* freeItem, uint32_t kind,
                                     FDISK_GET_CREATE_VOLUME_BASIC* answer);
    bool CanBeSuperFloppy() const;
    int64_t AlignTowardsDiskStart(int64_t offset) const;
    int64_t AlignTowardsDiskEnd(int64_t offset) const;

    // The range an item may reach at its level, keeping room for the EBRs of
    // logical neighbours.
    void Bounds(CMbrPartItem* item, int64_t* lower, int64_t* upper) const;
    // Re-reads the disk's classic layout into the cache.
    api::Result ReadMbrLayout();
    const api::DRIVE_LAYOUT_INFORMATION* CachedLayout() const { return m_layout; }
    uint32_t Signature() const { return m_signature; }

private:
    api::Result Refresh();
    api::Result Convert(uint32_t code);
    CMbrPartItem* NewFree(int64_t start, int64_t length, bool primary);
    api::Result Rewrite(const api::DRIVE_LAYOUT_INFORMATION* layout);
    bool HasUsedPartition() const;

    api::DRIVE_LAYOUT_INFORMATION* m_layout = nullptr;
    uint64_t m_layoutSize = 0;
    uint32_t m_signature = 0;
};

class CMbrPartItem : public CItem {
public:
    CMbrPartItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                 const api::PARTITION_INFORMATION& record, uint32_t slot, bool primary);

    uint32_t ItemType() const override;
    api::Result CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override;
    api::Result GetInfo(FDISK_ITEM* info) override;
    api::IDeviceRWBlock* GetDiskRWBlock() override;

    // The logical children of the extended partition, from the layout's
    // entries beyond the fourth.
    api::Result BuildTree(const api::PARTITION_INFORMATION* entries, uint32_t count);

    bool IsFree() const { return m_record.PartitionType == 0; }
    bool IsExtended() const { return IsExtendedType(m_record.PartitionType); }
    bool Primary() const { return m_primary != 0; }
    uint32_t Slot() const { return m_slot; }
    void SetSlot(uint32_t slot) { m_slot = slot; }
    api::PARTITION_INFORMATION& Record() { return m_record; }
    const api::PARTITION_INFORMATION& Record() const { return m_record; }
    int64_t Start() const { return m_record.StartingOffset; }
    int64_t Length() const { return m_record.PartitionLength; }
    int64_t End() const { return m_record.StartingOffset + m_record.PartitionLength; }
    // The disk item above, or null once the item left the tree.
    CMbrDiskItem* Disk() const;

protected:
    api::Result DoIoCtl(CMbrDiskItem* disk, uint32_t code, const void* in, size_t inSize, void* out,
                        size_t outSize, size_t* returned);

    api::PARTITION_INFORMATION m_record;
    uint32_t m_slot;
    uint8_t m_primary;
};

inline CMbrPartItem* AsMbrPart(CItem* item) {
    return static_cast<CMbrPartItem*>(item);
}

}  // namespace fdisk
