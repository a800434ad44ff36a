// The MBR disk item: building its children, information, control codes,
// writing the MBR with its EBR chain and checking that the tree still
// mirrors the disk.
#include <algorithm>
#include <cstring>

#include "fdisk/extents.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/mbr/mbr_item.h"
#include "fdisk/part_edit.h"
#include "fdisk/sco/sco_item.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

constexpr uint32_t kRemovableMedia = 11;

api::Result Fail(api::IBaseLog* log, api::Result code, int line = __builtin_LINE()) {
    return LogError(log, code, kSrcMbrItem, line);
}

api::DRIVE_LAYOUT_INFORMATION* NewLayout(api::IBaseMemoryManager* mm, uint32_t entries) {
    return static_cast<api::DRIVE_LAYOUT_INFORMATION*>(
        mm->Malloc(api::DriveLayoutSize(entries), api::kMallocZero));
}

}  // namespace

api::Result NewMbrDiskItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                           CDiskItem** out) {
    if (out == nullptr || mm == nullptr) {
        return Fail(log, api::kErrInvalid);
    }
    *out = NewObject<CMbrDiskItem>(mm, mm, log, manager);
    return *out != nullptr ? api::kOk : Fail(log, api::kErrNoMemory);
}

CMbrDiskItem::~CMbrDiskItem() {
    m_mm->Free(m_layout);
}

api::Result CMbrDiskItem::ReadMbrLayout() {
    api::Result rc =
        GetDriveLayoutInt(m_device, m_mm, m_log, &m_disk, false, &m_layout, &m_layoutSize);
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    return api::kOk;
}

CMbrPartItem* CMbrDiskItem::NewFree(int64_t start, int64_t length, bool primary) {
    api::PARTITION_INFORMATION r{};
    r.StartingOffset = start;
    r.PartitionLength = length;
    return NewObject<CMbrPartItem>(m_mm, m_mm, m_log, m_manager, r, 0u, primary);
}

api::Result CMbrDiskItem::BuildTree(api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
    api::Result rc = TranslateDriveLayout(layout, m_mm, m_log, &classic);
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    m_mm->Free(m_layout);
    m_layout = classic;
    m_layoutSize = api::DriveLayoutSize(classic->PartitionCount);
    return BuildTree(m_layout);
}

api::Result CMbrDiskItem::BuildTree(const api::DRIVE_LAYOUT_INFORMATION* layout) {
    if (layout == nullptr || m_device == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    if (layout != m_layout) {
        const uint64_t need = api::DriveLayoutSize(layout->PartitionCount);
        auto* copy = static_cast<api::DRIVE_LAYOUT_INFORMATION*>(m_mm->Malloc(need, 0));
        if (copy == nullptr) {
            return Fail(m_log, api::kErrNoMemory);
        }
        std::memcpy(copy, layout, need);
        m_mm->Free(m_layout);
        m_layout = copy;
        m_layoutSize = need;
    }
    if (m_layout->Signature != 0) {
        m_signature = m_layout->Signature;
    }

    SCO_INFORMATION sco[4];
    if (FindOpenServerSlices(m_device, m_mm, m_disk.sectorsPerTrack, m_disk.tracksPerCylinder,
                             sco) != api::kOk) {
        std::memset(sco, 0, sizeof sco);
    }

    const uint32_t count = m_layout->PartitionCount;
    const auto* entries = m_layout->PartitionEntry;
    uint32_t order[4];
    uint32_t used = 0;
    for (uint32_t i = 0; i < 4 && i < count; ++i) {
        if (entries[i].PartitionType == 0) {
            continue;
        }
        // Insertion by start; a later slot with the same start goes after.
        uint32_t at = used++;
        while (at > 0 && entries[order[at - 1]].StartingOffset > entries[i].StartingOffset) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = i;
    }

    const int64_t sector = int64_t(SectorSize());
    const int64_t cylinder = int64_t(CylinderSize());
    const int64_t diskEnd = int64_t(DiskBytes());
    int64_t position = int64_t(TrackSize());
    for (uint32_t n = 0; n < used; ++n) {
        const uint32_t slot = order[n];
        api::PARTITION_INFORMATION record = entries[slot];
        // The flag marks partitions made by this item, whose boot sectors
        // are cleared when the table is written: never one read from disk.
        record.RewritePartition = 0;
        // A free block never reaches past the disk's end, whatever an
        // erroneous entry beyond it says.
        const int64_t gapEnd = std::min(record.StartingOffset, diskEnd);
        if (gapEnd - position > cylinder) {
            CMbrPartItem* gap = NewFree(position, gapEnd - position, true);
            if (gap == nullptr) {
                return Fail(m_log, api::kErrNoMemory);
            }
            gap->AppendTo(this);
        }
        CMbrPartItem* item = nullptr;
        const bool divvy = sco[slot].DivisionOffset != 0 &&
                           sco[slot].Partition.StartingOffset == record.StartingOffset &&
                           !IsExtendedType(record.PartitionType);
        if (divvy) {
            sco[slot].Partition = entries[slot];
            item = NewObject<CScoItem>(m_mm, m_mm, m_log, m_manager, record, slot, sco[slot]);
        } else {
            if (record.PartitionType == kMbrTypeSco) {
                TreeTrace(m_log, "Partition in slot %u: no usable divvy, listed as primary", slot);
            }
            item = NewObject<CMbrPartItem>(m_mm, m_mm, m_log, m_manager, record, slot, true);
        }
        if (item == nullptr) {
            return Fail(m_log, api::kErrNoMemory);
        }
        item->AppendTo(this);
        api::Result rc = api::kOk;
        if (item->IsExtended() && record.Erroneous != 0) {
            // Its link cannot be followed: no chain, no free blocks inside.
            TreeTrace(m_log, "Extended partition in slot %u is erroneous", slot);
        } else if (item->IsExtended()) {
            rc = item->BuildTree(count > 4 ? entries + 4 : nullptr, count > 4 ? count - 4 : 0);
        } else if (divvy) {
            auto* s = static_cast<CScoItem*>(item);
            rc = s->BuildTree(&s->Information());
        }
        if (rc == api::kErrNoMemory) {
            return Fail(m_log, rc);
        }
        if (rc != api::kOk) {
            TreeTrace(m_log, "Partition in slot %u: its children cannot be listed. Error 0x%x",
                      slot, rc);
        }
        const int64_t end =
            std::min(RoundUp(record.StartingOffset + record.PartitionLength, sector), diskEnd);
        if (end > position) {
            position = end;
        }
    }
    if (diskEnd - position > cylinder) {
        CMbrPartItem* gap = NewFree(position, diskEnd - position, true);
        if (gap == nullptr) {
            return Fail(m_log, api::kErrNoMemory);
        }
        gap->AppendTo(this);
    }
    SetModified(false);
    return api::kOk;
}

CMbrPartItem* CMbrDiskItem::Extended() const {
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        if (AsMbrPart(c)->IsExtended()) {
            return AsMbrPart(c);
        }
    }
    return nullptr;
}

bool CMbrDiskItem::HasUsedPartition() const {
    const MBR_LAYOUT_INFO info = GetBasicLayoutInfo();
    return info.Primaries != 0 || info.Logical != 0;
}

MBR_LAYOUT_INFO CMbrDiskItem::GetBasicLayoutInfo() const {
    MBR_LAYOUT_INFO info{};
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        CMbrPartItem* p = AsMbrPart(c);
        if (p->IsFree()) {
            continue;
        }
        ++info.Primaries;
        if (p->IsExtended()) {
            ++info.Extended;
            for (CItem* l = p->FirstChild(); l != nullptr; l = l->Next()) {
                info.Logical += AsMbrPart(l)->IsFree() ? 0 : 1;
            }
        }
    }
    return info;
}

api::Result CMbrDiskItem::GetFreePrimarySlot(uint32_t* slot) {
    bool taken[4] = {};
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        CMbrPartItem* p = AsMbrPart(c);
        if (p->IsFree()) {
            continue;
        }
        if (p->Slot() > 3 || taken[p->Slot()]) {
            return Fail(m_log, api::kErrInvalid);
        }
        taken[p->Slot()] = true;
    }
    for (uint32_t s = 0; s < 4; ++s) {
        if (!taken[s]) {
            *slot = s;
            return api::kOk;
        }
    }
    return Fail(m_log, api::kErrInvalid);
}

uint32_t CMbrDiskItem::GetNewPartNum(const api::DRIVE_LAYOUT_INFORMATION* layout) {
    for (uint32_t n = 1;; ++n) {
        bool taken = false;
        for (uint32_t i = 0; layout != nullptr && i < layout->PartitionCount && !taken; ++i) {
            const auto& e = layout->PartitionEntry[i];
            taken = e.RecognizedPartition != 0 && e.PartitionType != 0 &&
                    !IsExtendedType(e.PartitionType) && e.PartitionNumber == n;
        }
        if (!taken) {
            return n;
        }
    }
}

CMbrPartItem* CMbrDiskItem::GetPartition2(int64_t start, int64_t length, bool primary) const {
    const CItem* level = this;
    if (!primary) {
        level = Extended();
        if (level == nullptr) {
            return nullptr;
        }
    }
    for (CItem* c = level->FirstChild(); c != nullptr; c = c->Next()) {
        CMbrPartItem* p = AsMbrPart(c);
        if (p->Start() == start && p->Length() == length) {
            return p;
        }
    }
    return nullptr;
}

bool CMbrDiskItem::CanBeSuperFloppy() const {
    return m_disk.mediaType == kRemovableMedia && ChildCount() <= 1;
}

int64_t CMbrDiskItem::AlignTowardsDiskStart(int64_t offset) const {
    return offset - offset % int64_t(SectorSize());
}

int64_t CMbrDiskItem::AlignTowardsDiskEnd(int64_t offset) const {
    return RoundUp(offset, int64_t(SectorSize()));
}

void CMbrDiskItem::Bounds(CMbrPartItem* item, int64_t* lower, int64_t* upper) const {
    CMbrPartItem* prev = AsMbrPart(item->Prev());
    CMbrPartItem* next = AsMbrPart(item->Next());
    const int64_t track = int64_t(TrackSize());
    if (item->Primary()) {
        const int64_t first = CanBeSuperFloppy() ? 0 : track;
        *lower = prev == nullptr ? first : prev->IsFree() ? prev->Start() : prev->End();
        if (*lower < first) {
            *lower = first;
        }
        *upper = next == nullptr  ? int64_t(DiskBytes())
                 : next->IsFree() ? next->End()
                                  : next->Start();
        return;
    }
    // Inside the extended partition every logical partition needs its EBR
    // in front of it, out of its neighbour's way.
    auto* ext = AsMbrPart(item->Parent());
    const int64_t sector = int64_t(SectorSize());
    if (prev == nullptr) {
        *lower = ext->Start() + sector;
    } else if (prev->IsFree()) {
        *lower = prev->Start();
        CMbrPartItem* before = AsMbrPart(prev->Prev());
        if (before != nullptr && !before->IsFree() && before->End() + track > *lower) {
            *lower = before->End() + track;
        }
    } else {
        *lower = prev->End() + track;
    }
    CMbrPartItem* after = next;
    int64_t end = ext->End();
    if (next != nullptr && next->IsFree()) {
        end = next->End() < end ? next->End() : end;
        after = AsMbrPart(next->Next());
    }
    if (after != nullptr && !after->IsFree() && after->Start() - track < end) {
        end = after->Start() - track;
    }
    *upper = end;
}

api::Result CMbrDiskItem::CheckTree() {
    bool prevFree = false;
    const int64_t sector = int64_t(SectorSize());
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        CMbrPartItem* p = AsMbrPart(c);
        if ((p->IsFree() && prevFree) || p->Start() < sector) {
            return Fail(m_log, api::kErrInvalid);
        }
        prevFree = p->IsFree();
        if (!p->IsExtended()) {
            continue;
        }
        bool innerFree = false;
        int64_t last = -1;
        for (CItem* l = p->FirstChild(); l != nullptr; l = l->Next()) {
            CMbrPartItem* q = AsMbrPart(l);
            if (q->Start() <= last || (q->IsFree() && innerFree) ||
                (q->IsFree() && q->FirstChild() != nullptr)) {
                return Fail(m_log, api::kErrInvalid);
            }
            last = q->Start();
            innerFree = q->IsFree();
        }
    }
    return api::kOk;
}

api::Result CMbrDiskItem::CheckDriveLayout() {
    api::Result rc = ReadMbrLayout();
    if (rc != api::kOk) {
        return rc;
    }
    const uint32_t count = m_layout->PartitionCount;
    for (uint32_t i = 0; i < count; ++i) {
        const auto& e = m_layout->PartitionEntry[i];
        if (e.PartitionType == 0 || (i >= 4 && IsExtendedType(e.PartitionType))) {
            continue;
        }
        CMbrPartItem* p = GetPartition2(e.StartingOffset, e.PartitionLength, i < 4);
        if (p == nullptr || p->IsFree()) {
            return Fail(m_log, kErrTreeOutOfStep);
        }
    }
    auto findEntry = [&](const CMbrPartItem* p, bool primary) {
        for (uint32_t i = primary ? 0 : 4; i < (primary ? 4u : count) && i < count; ++i) {
            const auto& e = m_layout->PartitionEntry[i];
            if (e.PartitionType != 0 && (primary || !IsExtendedType(e.PartitionType)) &&
                e.StartingOffset == p->Start() && e.PartitionLength == p->Length()) {
                return true;
            }
        }
        return false;
    };
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        CMbrPartItem* p = AsMbrPart(c);
        if (!p->IsFree() && !findEntry(p, true)) {
            return Fail(m_log, kErrTreeOutOfStep);
        }
        if (!p->IsExtended()) {
            continue;
        }
        for (CItem* l = p->FirstChild(); l != nullptr; l = l->Next()) {
            if (!AsMbrPart(l)->IsFree() && !findEntry(AsMbrPart(l), false)) {
                return Fail(m_log, kErrTreeOutOfStep);
            }
        }
    }
    return api::kOk;
}

api::Result CMbrDiskItem::Rewrite(const api::DRIVE_LAYOUT_INFORMATION* layout) {
    Trace(m_log, "Set new drivelayout...");
    TraceLayout(layout, m_log, int(m_disk.diskNumber), uint32_t(SectorSize()));
    api::Result rc = SetDriveLayoutInt(m_device, m_mm, m_log, &m_disk, layout);
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    m_signature = layout->Signature;
    return api::kOk;
}

api::Result CMbrDiskItem::WriteDriveLayout() {
    api::Result rc = CheckTree();
    if (rc != api::kOk) {
        return rc;
    }
    const MBR_LAYOUT_INFO info = GetBasicLayoutInfo();
    if (info.Primaries > 4 || info.Extended > 1) {
        return Fail(m_log, api::kErrInvalid);
    }
    const uint32_t capacity = 4 * info.Logical + 8;
    api::DRIVE_LAYOUT_INFORMATION* layout = NewLayout(m_mm, capacity);
    if (layout == nullptr) {
        return Fail(m_log, api::kErrNoMemory);
    }
    auto failWith = [&](api::Result code, int line = __builtin_LINE()) {
        m_mm->Free(layout);
        return Fail(m_log, code, line);
    };
    for (uint32_t i = 0; i < capacity; ++i) {
        layout->PartitionEntry[i].RewritePartition = 1;
    }
    const uint32_t shift = Shift();
    const int64_t sector = int64_t(SectorSize());
    const int64_t track = int64_t(TrackSize());
    // Partitions made by an edit get their boot sectors cleared, once the
    // whole layout is known to be writable.
    int64_t clear[4 + 1] = {};
    uint32_t clears = 0;
    CMbrPartItem* clearLogical = nullptr;

    bool taken[4] = {};
    CMbrPartItem* ext = nullptr;
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        CMbrPartItem* p = AsMbrPart(c);
        if (p->IsFree()) {
            continue;
        }
        if (p->Slot() > 3 || taken[p->Slot()]) {
            return failWith(api::kErrInvalid);
        }
        taken[p->Slot()] = true;
        auto& e = layout->PartitionEntry[p->Slot()];
        e = p->Record();
        e.HiddenSectors = uint32_t(uint64_t(p->Start()) >> shift);
        e.RewritePartition = 1;
        if (p->IsExtended()) {
            ext = p;
        } else if (p->Record().RewritePartition != 0) {
            clear[clears++] = p->Start();
        }
    }

    uint32_t groups = 1;
    if (ext != nullptr) {
        const int64_t extStart = ext->Start();
        const int64_t extEnd = ext->End();
        auto link = [&](api::PARTITION_INFORMATION& e, int64_t ebr, const CMbrPartItem* to) {
            e.StartingOffset = ebr;
            e.PartitionLength = to->End() - ebr;
            e.HiddenSectors = uint32_t(uint64_t(ebr - extStart) >> shift);
            e.PartitionType = kMbrTypeExtended;
            e.RewritePartition = 1;
        };
        CItem* first = ext->FirstChild();
        CMbrPartItem* prev = nullptr;
        int64_t ebr = extStart;  // the table that holds the next entry
        uint32_t group = 1;
        if (first != nullptr && AsMbrPart(first)->IsFree()) {
            CItem* l = first->Next();
            while (l != nullptr && AsMbrPart(l)->IsFree()) {
                l = l->Next();
            }
            if (l != nullptr) {
                CMbrPartItem* firstUsed = AsMbrPart(l);
                ebr = firstUsed->Start() - track;
                if (ebr < extStart + sector) {
                    return failWith(api::kErrInvalid);
                }
                link(layout->PartitionEntry[4], ebr, firstUsed);
                group = 2;
            }
        }
        for (CItem* l = first; l != nullptr; l = l->Next()) {
            CMbrPartItem* p = AsMbrPart(l);
            if (p->IsFree()) {
                continue;
            }
            if (prev != nullptr) {
                // The EBR goes 1 MiB in front of a partition that has that
                // much room, else one track; never over its neighbour.
                const int64_t gap = p->Start() - prev->End();
                const int64_t distance = gap >= kEditMiB ? kEditMiB : track;
                if (gap < track) {
                    Trace(m_log, "No room for the EBR of the logical partition at 0x%llx",
                          (unsigned long long)p->Start());
                    return failWith(api::kErrInvalid);
                }
                ebr = p->Start() - distance;
                link(layout->PartitionEntry[4 * group + 1], ebr, p);
                ++group;
            }
            if (p->Start() <= ebr || p->Start() < extStart + sector || p->End() > extEnd ||
                group * 4 + 3 >= capacity) {
                return failWith(api::kErrInvalid);
            }
            auto& e = layout->PartitionEntry[4 * group];
            e = p->Record();
            e.HiddenSectors = uint32_t(uint64_t(p->Start() - ebr) >> shift);
            e.RewritePartition = 1;
            if (p->Record().RewritePartition != 0) {
                clearLogical = p;
            }
            prev = p;
        }
        groups = group + 1;
    }
    layout->PartitionCount = 4 * groups;
    layout->Signature = m_signature != 0 ? m_signature : GetNewSignature(m_device);

    rc = CreateMbrBootCode(m_device, m_mm, false);
    if (rc != api::kOk) {
        return failWith(rc);
    }
    if (clearLogical != nullptr) {
        clear[clears++] = clearLogical->Start();
    }
    for (uint32_t i = 0; i < clears; ++i) {
        rc = ClearBoot(m_device, m_mm, uint64_t(clear[i]));
        if (rc != api::kOk) {
            return failWith(rc);
        }
    }
    rc = Rewrite(layout);
    if (rc != api::kOk) {
        m_mm->Free(layout);
        return rc;
    }
    m_mm->Free(m_layout);
    m_layout = layout;
    m_layoutSize = api::DriveLayoutSize(capacity);
    return api::kOk;
}

api::Result CMbrDiskItem::Refresh() {
    ReleaseAll(true, true);
    api::Result rc = ReadMbrLayout();
    if (rc == api::kOk) {
        rc = BuildTree(m_layout);
    }
    if (rc != api::kOk) {
        TreeTrace(m_log, "Disk %u: refresh failed. Error 0x%x", m_diskIndex, rc);
    }
    return rc;
}

api::Result CMbrDiskItem::GetInfo(FDISK_ITEM* info) {
    if (info == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    info->ItemType = FDISK_ITEM_MBR_DISK;
    info->Reserved = 0;
    std::memcpy(info->Raw, &m_disk, sizeof m_disk);
    return api::kOk;
}

api::Result CMbrDiskItem::CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
    return CreatePartRWBlock(m_device, m_mm, m_log, 0, DiskBytes(), readOnly, out);
}

api::Result CMbrDiskItem::GetFdiskExtents(FDISK_EXTENTS* extents, uint32_t capacity) {
    api::Result rc =
        DlGetFdiskExtents(m_layout, nullptr, m_shift, m_device, m_mm, m_log, extents, capacity);
    return rc != api::kOk ? Fail(m_log, rc) : api::kOk;
}

api::Result CMbrDiskItem::GetCreateVolume(CMbrPartItem* freeItem, FDISK_GET_CREATE_VOLUME* answer) {
    if (freeItem == nullptr || !freeItem->IsFree() || answer == nullptr) {
        return api::kErrInvalid;
    }
    *answer = FDISK_GET_CREATE_VOLUME{};
    answer->CanCreate = 1;
    if (freeItem->Primary()) {
        const MBR_LAYOUT_INFO info = GetBasicLayoutInfo();
        answer->Primary = info.Primaries < 4 ? 1 : 0;
        // An extended partition takes a slot of its own too.
        answer->Extended = info.Extended == 0 && info.Primaries < 4 ? 1 : 0;
    } else {
        answer->Logical = 1;
    }
    return api::kOk;
}

api::Result CMbrDiskItem::GetCreateVolumeBasic(CMbrPartItem* freeItem, uint32_t kind,
                                               FDISK_GET_CREATE_VOLUME_BASIC* answer) {
    if (kind > BASIC_VOLUME_LOGICAL || freeItem == nullptr || answer == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    const int64_t usable =
        AlignTowardsDiskStart(freeItem->End()) - AlignTowardsDiskEnd(freeItem->Start());
    *answer = FDISK_GET_CREATE_VOLUME_BASIC{};
    if (usable < kEditMiB) {
        return api::kOk;
    }
    const uint64_t limit = uint64_t{0xFFFFFFFF} << Shift();
    answer->MaxSize = uint64_t(usable) < limit ? uint64_t(usable) : limit;
    answer->MinSize = CylinderSize() < answer->MaxSize ? CylinderSize() : answer->MaxSize;
    return api::kOk;
}

api::Result CMbrDiskItem::Convert(uint32_t code) {
    // Only an empty disk may take another scheme: the format keeps nothing.
    if (HasUsedPartition()) {
        Trace(m_log, "Disk %u holds partitions: no conversion", m_disk.diskNumber);
        return Fail(m_log, api::kErrInvalid);
    }
    api::IBaseLog* log = m_log;
    if (code == FDISK_IOCTL_CONVERT_TO_DYNAMIC) {
        api::Result rc = FormatLdmDiskInt(m_device, m_mm, m_log, &m_disk);
        ReleaseAll(true, false);
        return rc;
    }
    api::Result rc = code == FDISK_IOCTL_CONVERT_TO_GPT
                         ? FormatGptBasicDiskInt(m_device, m_mm, m_log, &m_disk)
                         : FormatAptBasicDiskInt(m_device, m_mm, m_log, &m_disk);
    if (rc != api::kOk) {
        return Fail(log, rc);
    }
    rc = HandOverToComputer();
    return rc != api::kOk ? Fail(log, rc) : api::kOk;
}

api::Result CMbrDiskItem::IoCtl(uint32_t code, const void*, size_t, void* out, size_t outSize,
                                size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    api::Result common = api::kOk;
    if (AnswerCommon(code, out, outSize, returned, kMbrDiskInfoSize, &common)) {
        return common;
    }
    switch (code) {
        case FDISK_IOCTL_REFRESH:
            return RefreshOrHandOver(api::PARTITION_STYLE_MBR, [this] { return Refresh(); });
        case FDISK_IOCTL_CAN_CONVERT_TO_MBR:
        case FDISK_IOCTL_CAN_CONVERT_TO_BASIC:
            return AnswerU32(out, outSize, returned, 0);
        case FDISK_IOCTL_CAN_CONVERT_TO_GPT:
        case FDISK_IOCTL_CAN_CONVERT_TO_APT:
        case FDISK_IOCTL_CAN_CONVERT_TO_DYNAMIC:
            return AnswerU32(out, outSize, returned, HasUsedPartition() ? 0 : 1);
        case FDISK_IOCTL_CONVERT_TO_GPT:
        case FDISK_IOCTL_CONVERT_TO_APT:
        case FDISK_IOCTL_CONVERT_TO_DYNAMIC: {
            // The item may leave the tree here; the caller's call still runs.
            AddRef();
            api::Result rc = Convert(code);
            Release();
            return rc;
        }
        case FDISK_IOCTL_CONVERT_TO_MBR:
        case FDISK_IOCTL_CONVERT_TO_BASIC:
            return api::kErrInvalid;
        default:
            return api::kErrNotSupported;
    }
}

}  // namespace fdisk
