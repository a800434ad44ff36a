// Where a partition's table entry lies: its end (resize), its start (move)
// or both, and the same change of a dynamic volume in its disk group. Only
// tables change here; the callers move and resize the file systems.
#include <algorithm>
#include <cstring>

#include "break_guard.h"
#include "comp.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "fdisk/fdisk_tree.h"
#include "model_root.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"

namespace {

// The partition lists after an entry of `part` changed.
uint32_t RebuildLists(CDisk* disk, CPartition* part) {
    if (part->IsPrimary()) {
        return disk->CorrectPartitionsList();
    }
    CExtendedPartition* ext = disk->GetExtended();
    return ext != nullptr ? ext->CorrectPartitionsList() : 0;
}

// Puts the partition back at the extent of `before`; the rest of its entry
// (type, flags, the slot given meanwhile) stays as it is now.
void RestoreExtent(CDisk* disk, CPartition* part, const tag_Partition& before) {
    tag_Partition entry{};
    part->GetParams(&entry);
    entry.firstSector = before.firstSector;
    entry.lastSector = before.lastSector;
    disk->SetEntryChs(&entry);
    part->SetParams(&entry);
    RebuildLists(disk, part);
}

struct DynRecord {
    fdisk::FDISK_ITEM item;
    fdisk::FDISK_DYN_ITEM_INFO& dyn() {
        return *reinterpret_cast<fdisk::FDISK_DYN_ITEM_INFO*>(item.Raw);
    }
};
static_assert(sizeof(fdisk::FDISK_DYN_ITEM_INFO) <= sizeof(fdisk::FDISK_ITEM::Raw));

bool Ask(fdisk::IFDiskItem* item, DynRecord& record) {
    return item != nullptr && item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &record.item,
                                          sizeof record.item, nullptr) == api::kOk;
}

// The engine partitions of the components under a volume's disk group: for
// each, the first-level item it belongs to. Queries follow the group's
// tree level by level; a failed query passes over that branch.
template <class Visit>
void WalkComponents(CComputer* comp, fdisk::IFDiskItem* group, Visit visit) {
    DynRecord record{};
    if (group == nullptr || !Ask(group, record)) {
        return;
    }
    for (fdisk::IFDiskItem* first = group->GetChild(); first; first = first->GetNext()) {
        for (fdisk::IFDiskItem* second = first->GetChild(); second; second = second->GetNext()) {
            for (fdisk::IFDiskItem* third = second->GetChild(); third; third = third->GetNext()) {
                if (!Ask(group, record) || !Ask(first, record) || !Ask(second, record) ||
                    !Ask(third, record)) {
                    continue;
                }
                if (!Ask(third->GetChild(), record)) {
                    break;  // on to the next second-level item
                }
                const fdisk::FDISK_DYN_ITEM_INFO& dyn = record.dyn();
                if (dyn.Marker == -1) {
                    continue;
                }
                CDisk* disk = comp->GetDiskByNumber(dyn.DiskNumber);
                if (disk == nullptr || !CDisk::Valid(disk) || disk->GetSectorSize() == 0) {
                    continue;
                }
                const uint64_t start = dyn.DataStart + dyn.ComponentOffset / disk->GetSectorSize();
                if (CPartition* part = disk->GetPartByStart(start)) {
                    visit(disk, part, first, dyn.SlotNumber);
                }
            }
        }
    }
}

}  // namespace

uint32_t CPartition::PrepareResizeFDisk(uint64_t& size, int correctEnd) {
    if (size == GetSize()) {
        return 0;
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    if (size == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint64_t end = GetStart() + size - 1;
    if (end < GetStart()) {
        end = ~uint64_t{0};
    }
    if (!IsPrimary() && m_pExtended != nullptr) {
        end = std::min(end, m_pExtended->GetEnd());
    }
    end = std::min(end, disk->GetLastUsableSector());
    CPartition* next = disk->GetNextNotFreePartition(this);
    if (next != nullptr && next->GetStart() <= end) {
        end = next->GetStart() - 1;
    }
    if (correctEnd) {
        end = CorrectNewEnd(end);
    }
    if (end < GetStart()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    tag_Partition entry{};
    GetParams(&entry);
    entry.lastSector = end;
    disk->SetEntryChs(&entry);
    SetParams(&entry);
    size = end - GetStart() + 1;
    return RebuildLists(disk, this);
}

uint32_t CPartition::ResizeFDisk(uint64_t size, int correctEnd) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    tag_Partition before{};
    GetParams(&before);
    uint32_t r = PrepareResizeFDisk(size, correctEnd);
    if (r == 0) {
        r = MoveResizeVolumeFDisk(0);
        if (r != 0) {
            // The volume kept its size: so does the entry.
            RestoreExtent(disk, this, before);
        }
    }
    if (r == 0) {
        r = disk->Commit(0, 1);
    }
    logprintf("\n%sCPartition::ResizeFDisk: resize partition (%u, 0x%llx) to 0x%llx.\n",
              m_writeEnable ? "" : ">>", disk->GetDiskNumber(),
              static_cast<unsigned long long>(GetStart()), static_cast<unsigned long long>(size));
    return r;
}

bool CPartition::IsEndAtLimit(uint64_t end) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return false;
    }
    if (disk->GetExactEnd() != 0 && end == disk->GetExactEnd()) {
        return true;
    }
    CPartition* next = disk->GetNextNotFreePartition(this);
    return end == (next != nullptr ? next->GetStart() - 1 : disk->GetLastUsableSector());
}

uint32_t CPartition::MoveFDisk(uint64_t* start) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    if (start == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint64_t old = GetStart();
    const uint64_t size = GetSize();
    uint64_t first = CorrectNewStart(*start);
    if (first == old) {
        *start = old;
        return 0;
    }
    uint64_t last = first + size - 1;
    if (first > old && !IsEndAtLimit(last)) {
        const uint64_t corrected = CorrectNewEnd(last);
        if (corrected < last) {
            // Placed to end where it may; no room right of the old start is
            // no move.
            if (corrected + 1 < size || corrected + 1 - size <= old) {
                *start = old;
                return 0;
            }
            first = corrected + 1 - size;
            last = corrected;
        }
    }
    *start = first;
    tag_Partition before{};
    GetParams(&before);
    tag_Partition entry = before;
    entry.firstSector = first;
    entry.lastSector = last;
    disk->SetEntryChs(&entry);
    SetParams(&entry);
    if (uint32_t r = RebuildLists(disk, this); r != 0) {
        return r;
    }
    const uint32_t r = MoveResizeVolumeFDisk(int64_t(first - old));
    if (r != 0) {
        // The volume stayed where it was: the entry goes back there, so
        // that a retry or the caller's undo shifts it from where it is.
        RestoreExtent(disk, this, before);
        *start = old;
    }
    return r;
}

uint32_t CPartition::MoveResizeFDisk(uint64_t* start, uint64_t* size) {
    if (start == nullptr || size == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint64_t oldStart = GetStart();
    const bool sameStart = *start == oldStart;
    const bool sameSize = *size == GetSize();
    if (sameStart && sameSize) {
        return 0;
    }
    if (sameStart) {
        return ResizeFDisk(*size, 0);
    }
    if (sameSize) {
        return MoveFDisk(start);
    }
    // Moving left over its own start, the entry moves first so that the
    // resize never reaches into the space it leaves.
    const bool leftOverlap = *start < oldStart && oldStart < *start + *size;
    uint32_t r = 0;
    if (leftOverlap) {
        r = MoveFDisk(start);
        if (r == 0) {
            r = ResizeFDisk(*size, 0);
        }
    } else {
        r = ResizeFDisk(*size, 0);
        if (r == 0) {
            r = MoveFDisk(start);
        }
    }
    return r;
}

uint32_t CPartition::MoveResizeVolumeFDisk(int64_t shift) {
    CModelRoot* man = GetStubMan();
    CComputer* comp = man != nullptr ? man->GetComputer() : nullptr;
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (comp == nullptr || disk == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    if (!disk->IsDynamic() || !disk->IsLdm() || m_writeEnable == 0) {
        return 0;
    }
    fdisk::IFDiskItem* volume = GetFDiskItem();
    if (!CheckFDiskItemType(volume, fdisk::FDISK_ITEM_DYN_VOLUME)) {
        return ORV_ERROR(kBioErrInternal);
    }
    // The group rebuilds its items; every partition lets go of its own.
    volume->AddRef();
    fdisk::IFDiskItem* group = volume->GetParent();
    WalkComponents(comp, group, [](CDisk*, CPartition* part, fdisk::IFDiskItem*, uint8_t) {
        part->SetFDiskItem(nullptr, nullptr);
    });
    SetFDiskItem(nullptr, nullptr);
    if (disk->AreMbrSlotsUsed()) {
        for (uint8_t slot = 0; slot < 4; ++slot) {
            disk->DeletePrimarySlotByNum(slot);
        }
    }
    uint32_t result = 0;
    {
        BreakGuard guard(Layers().Disks());
        const uint32_t id = disk->GetMbrID();
        const uint64_t sector = disk->GetSectorSize();
        const fdisk::FDISK_RESIZE_MOVE request{shift * int64_t(sector), GetSize() * sector};
        result = MapVozError(int32_t(volume->IoCtl(fdisk::FDISK_IOCTL_RESIZE_MOVE, &request,
                                                   sizeof request, nullptr, 0, nullptr)));
        if (id != 0) {
            disk->SetMbrID(id, 0);  // 0 would make a new identifier
        }
    }
    group = volume->GetParent();
    WalkComponents(comp, group,
                   [](CDisk* owner, CPartition* part, fdisk::IFDiskItem* first, uint8_t slot) {
                       part->SetFDiskItem(first, nullptr);
                       if (owner->AreMbrSlotsUsed()) {
                           // A slot held on another disk of the group was
                           // not cleared: no second slot, nor a stale one
                           // when the component has none.
                           owner->DeletePrimarySlotByPart(part);
                           part->SetSlotNumber(uint8_t(slot - 1));
                           owner->AddPartitionSlot(part);
                       }
                   });
    if (GetFDiskItem() == nullptr) {
        // Not found under the group (the change failed and the library
        // still places the volume where it was, or its path could not be
        // read): the partition is still the volume's.
        SetFDiskItem(volume, nullptr);
        if (disk->AreMbrSlotsUsed()) {
            disk->AddPartitionSlot(this);
        }
    }
    volume->Release();
    if (disk->AreMbrSlotsUsed()) {
        disk->CorrectPartitionsListEx();
    }
    return result;
}
