// The MBR partition item (a primary, the extended partition, a logical
// partition or a free block at either level) and its control codes.
#include <cstring>

#include "fdisk/fdisk_private.h"
#include "fdisk/mbr/mbr_item.h"
#include "fdisk/part/part_rwblock.h"
#include "fdisk/part_edit.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

api::Result Fail(api::IBaseLog* log, api::Result code, int line = __builtin_LINE()) {
    return LogError(log, code, kSrcMbrItem, line);
}

}  // namespace

CMbrPartItem::CMbrPartItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                           const api::PARTITION_INFORMATION& record, uint32_t slot, bool primary)
    : CItem(mm, log, manager), m_record(record), m_slot(slot), m_primary(primary ? 1 : 0) {}

uint32_t CMbrPartItem::ItemType() const {
    if (!Primary()) {
        return FDISK_ITEM_MBR_LOGICAL;
    }
    return IsExtended() ? FDISK_ITEM_MBR_EXTENDED : FDISK_ITEM_MBR_PARTITION;
}

CMbrDiskItem* CMbrPartItem::Disk() const {
    CItem* parent = Parent();
    if (!Primary() && parent != nullptr) {
        parent = parent->Parent();
    }
    if (parent == nullptr || parent->ItemType() != FDISK_ITEM_MBR_DISK) {
        return nullptr;
    }
    return static_cast<CMbrDiskItem*>(parent);
}

api::IDeviceRWBlock* CMbrPartItem::GetDiskRWBlock() {
    CItem* parent = Parent();
    return parent != nullptr ? parent->GetDiskRWBlock() : nullptr;
}

api::Result CMbrPartItem::GetInfo(FDISK_ITEM* info) {
    if (info == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    MBR_PART_INFORMATION answer{};
    answer.ItemType = ItemType();
    answer.Partition = m_record;
    answer.SlotIndex = m_slot;
    std::memcpy(info, &answer, sizeof answer);
    return api::kOk;
}

api::Result CMbrPartItem::CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
    CMbrDiskItem* disk = Disk();
    if (disk == nullptr || m_record.StartingOffset < 0 || m_record.PartitionLength < 0) {
        if (out != nullptr) {
            *out = nullptr;
        }
        return Fail(m_log, api::kErrInvalid);
    }
    return CreatePartRWBlock(disk->Device(), m_mm, m_log, uint64_t(m_record.StartingOffset),
                             uint64_t(m_record.PartitionLength), readOnly, out);
}

api::Result CMbrPartItem::BuildTree(const api::PARTITION_INFORMATION* entries, uint32_t count) {
    if (entries == nullptr && count != 0) {
        return Fail(m_log, api::kErrInvalid);
    }
    CMbrDiskItem* disk = Disk();
    if (disk == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    const int64_t sector = int64_t(disk->SectorSize());
    const int64_t cylinder = int64_t(disk->CylinderSize());
    auto addFree = [&](int64_t start, int64_t length) {
        api::PARTITION_INFORMATION r{};
        r.StartingOffset = start;
        r.PartitionLength = length;
        auto* gap = NewObject<CMbrPartItem>(m_mm, m_mm, m_log, m_manager, r, 0u, false);
        if (gap == nullptr) {
            return false;
        }
        gap->AppendTo(this);
        return true;
    };
    // A group whose link breaks the chain marks its logical partition (the
    // entry of the same record), or the extended partition when the record
    // holds only the link.
    auto brokenGroup = [&](uint32_t group) {
        for (uint32_t k = group * 4; k < group * 4 + 4 && k < count; ++k) {
            if (IsExtendedType(entries[k].PartitionType) && entries[k].Erroneous != 0) {
                return true;
            }
        }
        return false;
    };
    int64_t position = RoundUp(Start() + sector, sector);
    for (uint32_t g = 0; g * 4 < count; ++g) {
        bool logical = false;
        for (uint32_t k = g * 4; k < g * 4 + 4 && k < count; ++k) {
            logical = logical ||
                      (entries[k].PartitionType != 0 && !IsExtendedType(entries[k].PartitionType));
        }
        if (!logical && brokenGroup(g)) {
            m_record.Erroneous = 1;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const api::PARTITION_INFORMATION& e = entries[i];
        // A broken link says nothing of where free space lies.
        if (e.PartitionType == 0 || (IsExtendedType(e.PartitionType) && e.Erroneous != 0)) {
            continue;
        }
        if (e.StartingOffset - position > cylinder &&
            !addFree(position, e.StartingOffset - position)) {
            return Fail(m_log, api::kErrNoMemory);
        }
        const int64_t end = RoundUp(e.StartingOffset + e.PartitionLength + sector, sector);
        if (end > position) {
            position = end;
        }
        if (IsExtendedType(e.PartitionType)) {
            continue;
        }
        api::PARTITION_INFORMATION record = e;
        record.RewritePartition = 0;
        if (brokenGroup(i / 4)) {
            TreeTrace(m_log, "Logical partition %u: the chain is broken at its record",
                      e.PartitionNumber);
            record.Erroneous = 1;
        }
        auto* item = NewObject<CMbrPartItem>(m_mm, m_mm, m_log, m_manager, record, 0u, false);
        if (item == nullptr) {
            return Fail(m_log, api::kErrNoMemory);
        }
        item->AppendTo(this);
    }
    if (End() - position > cylinder && !addFree(position, End() - position)) {
        return Fail(m_log, api::kErrNoMemory);
    }
    SetModified(false);
    return api::kOk;
}

api::Result CMbrPartItem::IoCtl(uint32_t code, const void* in, size_t inSize, void* out,
                                size_t outSize, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    CMbrDiskItem* disk = Disk();
    if (disk == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    // Creating and deleting release this item from the tree: it stays
    // alive until the call is over.
    AddRef();
    api::Result rc = DoIoCtl(disk, code, in, inSize, out, outSize, returned);
    Release();
    return rc;
}

api::Result CMbrPartItem::DoIoCtl(CMbrDiskItem* disk, uint32_t code, const void* in, size_t inSize,
                                  void* out, size_t outSize, size_t* returned) {
    api::IBaseLog* log = m_log;
    auto answered = [returned](size_t n) { return AnsweredSize(returned, n); };
    auto putU32 = [&](uint32_t value) { return AnswerU32(out, outSize, returned, value); };
    // An erroneous entry is shown and may be deleted, never changed.
    if (m_record.Erroneous != 0) {
        switch (code) {
            case FDISK_IOCTL_QUERY_RESIZE_MOVE:
            case FDISK_IOCTL_RESIZE_MOVE:
            case FDISK_IOCTL_TEST_RESIZE_MOVE:
            case FDISK_IOCTL_GROW:
            case FDISK_IOCTL_SET_TYPE:
                Trace(log, "Erroneous partition: control 0x%x refused", code);
                return Fail(log, api::kErrInvalid);
            default:
                break;
        }
    }
    switch (code) {
        case FDISK_IOCTL_GET_INFO:
            return AnswerInfo(out, outSize, returned, sizeof(MBR_PART_INFORMATION));
        case FDISK_IOCTL_REFRESH: {
            ReleaseAll(true, true);
            if (!IsExtended()) {
                return api::kOk;
            }
            api::Result rc = disk->ReadMbrLayout();
            if (rc == api::kOk) {
                const api::DRIVE_LAYOUT_INFORMATION* layout = disk->CachedLayout();
                const uint32_t count = layout->PartitionCount;
                rc = BuildTree(count > 4 ? layout->PartitionEntry + 4 : nullptr,
                               count > 4 ? count - 4 : 0);
            }
            if (rc != api::kOk) {
                TreeTrace(log, "Extended partition: refresh failed. Error 0x%x", rc);
            }
            return rc;
        }
        case FDISK_IOCTL_GET_MODIFIED:
            return putU32(Modified() ? 1 : 0);
        case FDISK_IOCTL_GET_DISK_NUMBER:
        case FDISK_IOCTL_GET_SECTOR_SIZE:
            return disk->IoCtl(code, in, inSize, out, outSize, returned);
        case FDISK_IOCTL_GET_POSITION:
            return AnswerPartPosition(this, disk, out, outSize, returned);
        case FDISK_IOCTL_QUERY_RESIZE_MOVE:
        case FDISK_IOCTL_RESIZE_MOVE:
        case FDISK_IOCTL_TEST_RESIZE_MOVE:
            return AnswerResizeMove(this, disk, kSrcMbrItem, code, in, inSize, out, outSize,
                                    returned);
        case FDISK_IOCTL_GROW: {
            if (in == nullptr || inSize < sizeof(uint64_t)) {
                return Fail(log, api::kErrInvalid);
            }
            uint64_t size = 0;
            std::memcpy(&size, in, sizeof size);
            api::Result rc = disk->GrowPartition(this, size);
            return rc != api::kOk ? Fail(log, rc) : api::kOk;
        }
        case FDISK_IOCTL_CAN_SET_TYPE:
            return putU32(1);
        case FDISK_IOCTL_SET_TYPE: {
            if (in == nullptr || inSize < 1) {
                return Fail(log, api::kErrInvalid);
            }
            api::Result rc = disk->SetPartitionType(this, *static_cast<const uint8_t*>(in));
            return rc != api::kOk ? Fail(log, rc) : api::kOk;
        }
        case FDISK_IOCTL_GET_CREATE_VOLUME: {
            if (!IsFree()) {
                return Fail(log, api::kErrInvalid);
            }
            if (!OutputFits(out, outSize, sizeof(FDISK_GET_CREATE_VOLUME))) {
                return api::kErrBufferTooSmall;
            }
            FDISK_GET_CREATE_VOLUME answer{};
            disk->GetCreateVolume(this, &answer);
            std::memcpy(out, &answer, sizeof answer);
            return answered(sizeof answer);
        }
        case FDISK_IOCTL_GET_CREATE_VOLUME_BASIC: {
            if (in == nullptr || inSize < 4) {
                return Fail(log, api::kErrInvalid);
            }
            if (!OutputFits(out, outSize, sizeof(FDISK_GET_CREATE_VOLUME_BASIC))) {
                return api::kErrBufferTooSmall;
            }
            uint32_t kind = 0;
            std::memcpy(&kind, in, sizeof kind);
            FDISK_GET_CREATE_VOLUME_BASIC range{};
            api::Result rc = disk->GetCreateVolumeBasic(this, kind, &range);
            if (rc != api::kOk) {
                return rc;
            }
            std::memcpy(out, &range, sizeof range);
            return answered(sizeof range);
        }
        case FDISK_IOCTL_CREATE_VOLUME_BASIC: {
            if (!IsFree()) {
                return Fail(log, kErrNotFreeSpace);
            }
            if (in == nullptr || inSize < sizeof(FDISK_CREATE_VOLUME_BASIC)) {
                return Fail(log, api::kErrInvalid);
            }
            FDISK_CREATE_VOLUME_BASIC request{};
            std::memcpy(&request, in, sizeof request);
            api::PARTITION_INFORMATION created{};
            api::Result rc = disk->CreatePartition(this, request, &created);
            if (rc != api::kOk) {
                return Fail(log, rc);
            }
            if (OutputFits(out, outSize, sizeof(api::PARTITION_INFORMATION_EX))) {
                api::PARTITION_INFORMATION_EX ex{};
                ex.PartitionStyle = api::PARTITION_STYLE_MBR;
                ex.StartingOffset = created.StartingOffset;
                ex.PartitionLength = created.PartitionLength;
                ex.PartitionNumber = created.PartitionNumber;
                ex.RewritePartition = created.RewritePartition;
                ex.Mbr.PartitionType = created.PartitionType;
                ex.Mbr.BootIndicator = created.BootIndicator;
                ex.Mbr.RecognizedPartition = created.RecognizedPartition;
                ex.Mbr.HiddenSectors = created.HiddenSectors;
                std::memcpy(out, &ex, sizeof ex);
                return answered(sizeof ex);
            }
            return api::kOk;
        }
        case FDISK_IOCTL_CAN_DELETE: {
            // Free space has nothing to delete; an extended partition goes
            // only once no logical partition is left on the disk.
            uint32_t value = IsFree() ? 0 : 1;
            if (IsExtended() && disk->GetBasicLayoutInfo().Logical != 0) {
                value = 0;
            }
            return putU32(value);
        }
        case FDISK_IOCTL_DELETE: {
            api::Result rc = disk->DeletePartition(this);
            return rc != api::kOk ? Fail(log, rc) : api::kOk;
        }
        case FDISK_IOCTL_GET_EXTENTS:
            return AnswerPartExtent(this, disk, out, outSize, returned);
        case FDISK_IOCTL_TRANSLATE: {
            if (in == nullptr || inSize < sizeof(FDISK_TRANSLATE_IN)) {
                return Fail(log, api::kErrInvalid);
            }
            return AnswerTranslate(this, disk, kSrcMbrItem, in, out, outSize, returned);
        }
        default:
            return api::kErrInvalid;
    }
}

}  // namespace fdisk
