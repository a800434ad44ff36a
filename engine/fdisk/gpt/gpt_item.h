// A GPT disk in the item tree: one item per used entry and per gap of free
// space, edits written through the table writer at once, the hybrid MBR of
// a Boot Camp disk kept in step with every change.
#pragma once

#include <cstdint>

#include "fdisk/disk_item.h"

namespace fdisk {

class CGptPartItem;

// Below this much room no free block is listed.
inline constexpr int64_t kGptFreeBlockMin = 0x100000;
inline constexpr uint32_t kGptMaxItems = 128;
inline constexpr uint32_t kRetainedMaxItems = 4;
// The read-only attribute of a GPT entry.
inline constexpr uint64_t kGptAttributeReadOnly = uint64_t{1} << 60;

class CGptDiskItem final : public CDiskItem {
public:
    using CDiskItem::CDiskItem;
    ~CGptDiskItem() override;

    uint32_t ItemType() const override { return FDISK_ITEM_GPT_DISK; }
    api::Result CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override;
    api::Result GetInfo(FDISK_ITEM* info) override;

    api::Result BuildTree(api::DRIVE_LAYOUT_INFORMATION_EX* layout) override;
    api::Result GetFdiskExtents(FDISK_EXTENTS* extents, uint32_t capacity) override;

    // Writes the used children as the disk's GPT.
    api::Result WriteDriveLayout();
    // Without a request the partition grows over the free space after it.
    // A test answers what the neighbours let it reach; a real change is made
    // as asked (to whole sectors) or refused with nothing written.
    api::Result ResizeAndMovePartition(CGptPartItem* item, const FDISK_RESIZE_MOVE* request,
                                       bool test, FDISK_RESIZE_MOVE* answer);
    api::Result GrowPartition(CGptPartItem* item, uint64_t size);
    api::Result CreatePartition(CGptPartItem* freeItem, const FDISK_CREATE_VOLUME_BASIC& request,
                                api::PARTITION_INFORMATION_EX* created);
    api::Result DeletePartition(CGptPartItem* item);
    // Whether the disk's GPT still is what the children show.
    api::Result CheckDriveLayout();
    uint32_t GetFreePartitionNumber() const;
    CGptPartItem* GetPartition2(int64_t start, int64_t length) const;

    bool Retained() const { return m_retained != 0; }
    // The hybrid MBR as last read, while the disk is retained.
    const api::DRIVE_LAYOUT_INFORMATION* RetainedMbr() const { return m_mbr; }
    int64_t UsableStart() const { return int64_t(m_firstUsable); }
    int64_t UsableEnd() const { return int64_t(m_firstUsable + m_usableLength); }
    // Whether the disk cannot hold `entry` as it stands: an extent that is
    // empty or leaves the usable area reaches over the GPT copies (LBA 0 to
    // the primary array, the backup array and header).
    bool IsErroneousEntry(const api::PARTITION_INFORMATION_EX& entry) const;

private:
    api::Result ReadGptLayout();
    // Reads the MBR and sets the retained state against `layout`.
    void ReadRetained(const api::DRIVE_LAYOUT_INFORMATION_EX* layout);
    void DropMbr();
    // The GPT (and the hybrid MBR with it) written from `layout`.
    api::Result Rewrite(api::DRIVE_LAYOUT_INFORMATION_EX* layout);
    api::Result Refresh();
    api::Result Retain(const void* in, size_t inSize);
    api::Result Unretain();
    api::Result Convert(uint32_t code);
    // Conversion to MBR that keeps the partitions: the GPT is tagged as
    // yielding to the MBR the caller commits next, and the item becomes an
    // empty MBR disk item; nothing else is written.
    api::Result ConvertKeepingData();
    CGptPartItem* AddFree(int64_t start, int64_t length, CItem* before);

    api::DRIVE_LAYOUT_INFORMATION_EX* m_gpt = nullptr;
    api::DRIVE_LAYOUT_INFORMATION* m_mbr = nullptr;
    uint64_t m_gptSize = 0;
    uint64_t m_mbrSize = 0;
    core::GUID m_diskId{};
    uint64_t m_firstUsable = 0;
    uint64_t m_usableLength = 0;
    uint32_t m_maxEntries = 0;
    uint32_t m_retained = 0;
};

class CGptPartItem final : public CItem {
public:
    CGptPartItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                 const api::PARTITION_INFORMATION_EX& record);

    uint32_t ItemType() const override { return FDISK_ITEM_GPT_PARTITION; }
    api::Result CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override;
    api::Result GetInfo(FDISK_ITEM* info) override;
    api::IDeviceRWBlock* GetDiskRWBlock() override;

    bool IsFree() const;
    api::PARTITION_INFORMATION_EX& Record() { return m_record; }
    const api::PARTITION_INFORMATION_EX& Record() const { return m_record; }
    int64_t Start() const { return m_record.StartingOffset; }
    int64_t Length() const { return m_record.PartitionLength; }
    int64_t End() const { return m_record.StartingOffset + m_record.PartitionLength; }
    // The disk item above, or null once the item left the tree.
    CGptDiskItem* Disk() const;
    // An erroneous entry is listed but never acted on: no edit touches it
    // and its window is read-only for good.
    bool Erroneous() const { return m_erroneous; }
    void SetErroneous(bool erroneous) { m_erroneous = erroneous; }

private:
    api::Result DoIoCtl(CGptDiskItem* disk, uint32_t code, const void* in, size_t inSize, void* out,
                        size_t outSize, size_t* returned);

    api::PARTITION_INFORMATION_EX m_record;
    bool m_erroneous = false;
};

// A free block of a GPT disk.
api::PARTITION_INFORMATION_EX GptFreeRecord(int64_t start, int64_t length);

}  // namespace fdisk
