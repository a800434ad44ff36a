// Reconciling a disk's lists with the table entries its view does not show:
// the hybrid MBR of a GPT disk (Boot Camp) and the basic entries beside a
// dynamic disk's volumes. The GPT, or the dynamic view, stays the table of
// record; the MBR adds slot numbers, type bytes and boot flags.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "fdisk/drive_layout.h"
#include "fdisk/fdisk.h"
#include "part.h"
#include "part_guids.h"
#include "partbas.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"

namespace {

using Ex = api::PARTITION_INFORMATION_EX;

api::IMemoryManager* Memory() {
    return static_cast<api::IMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
}

api::ILog* Log() {
    return static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
}

// Owns the layout buffer that a layout call returns through p, so every return path after that
// call frees it with the manager that was passed in. Copying is deleted because two holders would
// free the same buffer.
struct LayoutEx {
    explicit LayoutEx(api::IBaseMemoryManager* m) : mm(m) {}
    ~LayoutEx() {
        if (p != nullptr) {
            mm->Free(p);
        }
    }
    LayoutEx(const LayoutEx&) = delete;
    LayoutEx& operator=(const LayoutEx&) = delete;
    api::IBaseMemoryManager* mm;
    api::DRIVE_LAYOUT_INFORMATION_EX* p = nullptr;
    uint64_t size = 0;
};

const uint8_t* Bytes(const core::GUID& g) {
    return reinterpret_cast<const uint8_t*>(&g);
}

// Reads the Mbr member for the type, boot and hidden-sector fields, so the entry must not be a GPT
// one; AddEntryVolume checks the style before calling.
api::PARTITION_INFORMATION ClassicOf(const Ex& e) {
    api::PARTITION_INFORMATION s{};
    s.StartingOffset = e.StartingOffset;
    s.PartitionLength = e.PartitionLength;
    s.HiddenSectors = e.Mbr.HiddenSectors;
    s.PartitionNumber = e.PartitionNumber;
    s.PartitionType = e.Mbr.PartitionType;
    s.BootIndicator = e.Mbr.BootIndicator;
    s.RecognizedPartition = e.Mbr.RecognizedPartition;
    s.RewritePartition = e.RewritePartition;
    return s;
}

// A volume of an entry no partition of the view describes; null when it
// cannot be built or added.
CPartition* AddEntryVolume(CDisk* disk, const Ex& e, uint32_t slot) {
    auto* v = new (std::nothrow) CBasicVolume();
    if (v == nullptr) {
        return nullptr;
    }
    // A GPT entry goes in as it is and the slot is not used; any other entry is first cut down to
    // the classic record, and only then does the slot number count.
    const uint32_t r = e.PartitionStyle == api::PARTITION_STYLE_GPT
                           ? v->InitFDiskData(disk, nullptr, e)
                           : v->InitFDiskData(disk, nullptr, ClassicOf(e), slot);
    CPartition* out = v;
    // The order matters: AddPartition runs only after a successful init and validity check, so a
    // half-built volume never reaches the disk's list and can simply be deleted here.
    if (r != 0 || !CPartition::Valid(v) ||
        disk->AddPartition(static_cast<tag_Partition*>(nullptr), &out) != 0) {
        delete v;
        return nullptr;
    }
    // A failing GetInfo only skips the file system's Create; the volume is already in the list and
    // is still returned.
    if (CFileSystem* fs = v->GetFileSystem()) {
        auto record = std::make_unique<_PARTITION_INFO>();
        if (v->GetInfo(record.get(), 0, 0, 0) == 0) {
            fs->Create(record.get(), nullptr);
        }
    }
    return v;
}

}  // namespace

// Runs the plain correction first, then chooses by disk kind. A retained GPT disk goes on to
// CorrectPartitionListOnRetainedGPT, and any other disk that is not dynamic is finished. The rest
// serves dynamic MBR and GPT disks: it collects table entries the volume view does not cover,
// copies MBR attributes onto matching LDM partitions, and adds the uncovered entries as volumes.
uint32_t CDisk::CorrectPartitionsListEx() {
    uint32_t r = CorrectPartitionsList();
    if (r != 0) {
        return r;
    }
    if (DiskType == kDiskApt) {
        return 0;
    }
    if (DiskType == kDiskGpt && DiskRetained) {
        return CorrectPartitionListOnRetainedGPT();
    }
    if (!IsDynamic() || (DiskType != kDiskMbr && DiskType != kDiskGpt)) {
        return 0;
    }
    api::IMemoryManager* mm = Memory();
    api::IDeviceRWBlock* block = GetDiskRWBlock();
    const uint32_t bps = GetSectorSize();
    if (mm == nullptr || block == nullptr || bps == 0) {
        return ORV_ERROR(kBioErrInternal);
    }
    LayoutEx layout(mm);
    api::Result rc = GetDriveLayoutEx(block, mm, Log(), &layout.p, &layout.size);
    if (rc != api::kOk || layout.p == nullptr) {
        return MapVozError(int32_t(rc != api::kOk ? rc : api::kErrInvalid));
    }
    const bool gpt = DiskType == kDiskGpt;
    // Points into the layout buffer, which lives until the method returns. Volumes are added only
    // after both passes, so the intersection test below sees the list without them, and the MBR
    // pass can still withdraw an entry by clearing it.
    std::vector<Ex*> orphans;
    for (uint32_t i = 0; i < layout.p->PartitionCount; ++i) {
        Ex& e = layout.p->PartitionEntry[i];
        const bool empty = e.PartitionStyle == api::PARTITION_STYLE_GPT
                               ? gpt_type::IsEmpty(Bytes(e.Gpt.PartitionType))
                               : e.Mbr.PartitionType == 0;
        // The length is signed, so zero and negative values must go before the unsigned arithmetic
        // below; a zero length would put the last sector before the first.
        if (empty || e.PartitionLength <= 0) {
            continue;
        }
        const uint64_t first = uint64_t(e.StartingOffset) / bps;
        // The last sector is inclusive. With 512-byte sectors, offset 1048576 and length 1048576
        // give first 2048 and last 4095.
        const uint64_t last = (uint64_t(e.StartingOffset) + uint64_t(e.PartitionLength)) / bps - 1;
        // On LDM and VMFS disks an entry touching the usable range is left to the dynamic view and
        // never becomes an orphan. For VMFS it still hands its GUIDs to the volume with exactly
        // the same start and end.
        if ((IsLdm() || IsVmfs()) && last >= GetFirstUsableSector() &&
            first <= GetLastUsableSector()) {
            if (IsVmfs()) {
                CPartition* p = GetPartByStart(first);
                if (p != nullptr && p->GetEnd() == last && p->IsDynamic() && p->IsGPT()) {
                    p->SetVolumeGptGUID(Bytes(e.Gpt.PartitionId));
                    p->SetVolumeGptTypeGUID(Bytes(e.Gpt.PartitionType));
                }
            }
            continue;
        }
        if (DoesAreaHaveIntersection(first, last)) {
            continue;
        }
        bool orphan = true;
        if (e.PartitionStyle == api::PARTITION_STYLE_GPT) {
            orphan = !gpt_type::Is(Bytes(e.Gpt.PartitionType), gpt_type::kLdmMetadata);
        } else if (IsLdm()) {
            // The two MBR cases work in opposite ways: on LDM only the listed types become
            // orphans, while on LVM every type does except the three named below. Elsewhere the
            // initial true stands.
            static constexpr uint8_t kTypes[] = {0x0A, 0x12, 0x27, 0x84, 0xA0, 0xDE, 0xFE};
            orphan = std::find(std::begin(kTypes), std::end(kTypes), e.Mbr.PartitionType) !=
                     std::end(kTypes);
        } else if (IsLvm()) {
            orphan = e.Mbr.PartitionType != 0x05 && e.Mbr.PartitionType != 0x0F &&
                     e.Mbr.PartitionType != 0x8E;
        }
        if (orphan && std::find(orphans.begin(), orphans.end(), &e) == orphans.end()) {
            orphans.push_back(&e);
        }
    }
    if (layout.p->PartitionStyle == api::PARTITION_STYLE_GPT) {
        // The table's disk GUID only fills a gap; one already held by the disk is never replaced.
        if (gpt && (IsLdm() || IsVmfs()) && gpt_type::IsEmpty(m_gptGuid) &&
            !gpt_type::IsEmpty(Bytes(layout.p->Gpt.DiskId))) {
            SetDiskGptGUID(Bytes(layout.p->Gpt.DiskId));
        }
    } else if (layout.p->PartitionStyle == api::PARTITION_STYLE_MBR && !gpt && IsLdm()) {
        // The MBR gives the boot flags and type bytes of the partitions it
        // matches.
        CPartition* p = GetFirstPartition();
        if (p != nullptr && p->IsExtended()) {
            p = ExtendedFirst(false);
        }
        for (; p != nullptr; p = GetNextPartitionEx(p)) {
            // On a retained disk free space takes part in the matching too, since a match there
            // gives it a slot further down.
            if (p->IsFreeSpace() && !DiskRetained) {
                continue;
            }
            for (uint32_t i = 0; i < layout.p->PartitionCount; ++i) {
                Ex& e = layout.p->PartitionEntry[i];
                if (e.Mbr.PartitionType == 0 || e.PartitionLength <= 0) {
                    continue;
                }
                const uint64_t first = uint64_t(e.StartingOffset) / bps;
                const uint64_t last =
                    (uint64_t(e.StartingOffset) + uint64_t(e.PartitionLength)) / bps - 1;
                if (first != p->GetStart()) {
                    continue;
                }
                if (last != p->GetEnd()) {
                    const uint64_t length = uint64_t(e.PartitionLength) / bps;
                    if (!p->IsNTFS() || length != p->GetFSSize() + 1) {
                        continue;
                    }
                    logprintf(
                        "%s:%d: Partition end collision from MBR and GPT. Correct to use "
                        "MBR one.\n",
                        "CorrectPartitionsListEx", __LINE__);
                    // No model resize exists yet: the partition keeps its end.
                    logprintf("%s:%d: Failed to correct partition end.\n",
                              "CorrectPartitionsListEx", __LINE__);
                    continue;
                }
                tag_Partition entry{};
                // Reading the current parameters first keeps the fields that are not changed here
                // when the whole entry is written back.
                p->GetParams(&entry);
                entry.flags = (e.Mbr.BootIndicator & 1) ? uint8_t(entry.flags | kEntryBootable)
                                                        : uint8_t(entry.flags & ~kEntryBootable);
                // Type 0x42 is not copied to a partition that is not dynamic; that partition keeps
                // the type it had.
                if (e.Mbr.PartitionType != 0x42 || p->IsDynamic()) {
                    entry.type = e.Mbr.PartitionType;
                }
                p->SetParams(&entry);
                if (e.Mbr.BootIndicator != 0) {
                    m_activeRetainedStart = first;
                    m_activeRetainedSize = uint64_t(e.PartitionLength) / bps;
                }
                if (p->IsFreeSpace() && DiskRetained) {
                    // Partition numbers count from 1 and slots from 0, wrapping at eight: number 1
                    // gives slot 0, number 5 slot 4 and number 9 slot 0 again.
                    p->SetSlotNumber(uint8_t((e.PartitionNumber - 1) % 8));
                    AddPartitionSlot(p);
                }
                // Clearing the entry marks it as used: its type becomes 0, so no later partition
                // can match it and the orphan loop below passes over it. It must follow the last
                // read of the entry.
                e = Ex{};
                break;
            }
        }
    }
    for (Ex* e : orphans) {
        if (e->PartitionStyle == api::PARTITION_STYLE_GPT ||
            (e->PartitionStyle == api::PARTITION_STYLE_MBR && e->Mbr.PartitionType != 0)) {
            // The result is dropped on purpose of the loop: an entry that cannot be turned into a
            // volume neither stops the others nor changes the return value.
            AddEntryVolume(this, *e, kNoSlot);
        }
    }
    // With a null argument this only refreshes the disk's stored record, which would otherwise
    // still describe the list before the additions.
    GetInfo(nullptr);
    return 0;
}

// Matches the MBR's entries to the GPT partitions by start and end sector. A match gives the
// partition its type byte, boot flag and slot; a partition without one normally loses its slot,
// and an entry without one becomes a volume marked as an error. Running it again is expected, so
// it first removes the volumes it added before.
uint32_t CDisk::CorrectPartitionListOnRetainedGPT() {
    if (DiskType != kDiskGpt || !DiskRetained) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The volumes of an earlier run are rebuilt from the table.
    for (CPartition* p : GetUsedPartitions()) {
        // Both tests are needed. The overlap check at the end also marks real GPT partitions as
        // errors, and those survive here because they have a type GUID.
        if (p->IsError() && gpt_type::IsEmpty(p->GetVolumeGptTypeGUID())) {
            DeletePartition(p, 0, 0, 0);
        }
    }
    // Deleting volumes has just changed the list, so it is corrected again even when
    // CorrectPartitionsListEx did so before calling.
    uint32_t r = CorrectPartitionsList();
    if (r != 0) {
        return r;
    }
    api::IMemoryManager* mm = Memory();
    api::IDeviceRWBlock* block = GetDiskRWBlock();
    const uint32_t bps = GetSectorSize();
    if (mm == nullptr || block == nullptr || bps == 0) {
        return ORV_ERROR(kBioErrInternal);
    }
    api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
    uint64_t classicSize = 0;
    api::Result rc = GetDriveLayout(block, mm, Log(), &classic, &classicSize);
    if (rc != api::kOk || classic == nullptr) {
        if (classic != nullptr) {
            mm->Free(classic);
        }
        return ORV_ERROR(MapVozError(int32_t(rc != api::kOk ? rc : api::kErrInvalid)));
    }
    LayoutEx mbr(mm);
    rc = fdisk::ClassicToLayoutEx(classic, mm, Log(), &mbr.p);
    // Freed before the result is looked at, so a failed conversion does not leak the classic
    // layout.
    mm->Free(classic);
    if (rc != api::kOk || mbr.p == nullptr) {
        return ORV_ERROR(rc == api::kErrNoMemory || mbr.p == nullptr ? api::kEngNoMemory
                                                                     : MapVozError(int32_t(rc)));
    }
    // A separate list from which matched partitions are erased; what remains at the end has no MBR
    // entry and is tested for overlaps with the leftover entries.
    std::vector<CPartition*> pending = GetUsedPartitions();
    for (auto it = pending.begin(); it != pending.end();) {
        CPartition* p = *it;
        // Falls back to the disk's sector size, as a partition reporting 0 would cause a division
        // by zero below.
        const uint32_t ps = p->GetSectorSize() != 0 ? p->GetSectorSize() : bps;
        // The first partition of the disk mirrors the protective entry,
        // which starts at sector 1.
        const bool first = p->GetPrevPartition() == nullptr && p->IsGPT();
        // For example, a first partition on sectors 40 to 409639 matches an entry covering 1 to
        // 409639, and not one that starts at 40.
        const uint64_t expected = first ? 1 : p->GetStart();
        bool matched = false;
        for (uint32_t i = 0; i < mbr.p->PartitionCount && !matched; ++i) {
            Ex& e = mbr.p->PartitionEntry[i];
            if (e.Mbr.PartitionType == 0 || e.PartitionLength <= 0) {
                continue;
            }
            const uint64_t from = uint64_t(e.StartingOffset) / ps;
            // Takes the sector of the last byte: offset 512 and length 1024 end at byte 1535,
            // which is sector 2. A partly filled last sector counts here, unlike in
            // CorrectPartitionsListEx.
            const uint64_t to = (uint64_t(e.StartingOffset) + uint64_t(e.PartitionLength) - 1) / ps;
            if (from != expected || to != p->GetEnd()) {
                continue;
            }
            tag_Partition entry{};
            p->GetParams(&entry);
            entry.flags = (e.Mbr.BootIndicator & 1) ? uint8_t(entry.flags | kEntryBootable)
                                                    : uint8_t(entry.flags & ~kEntryBootable);
            entry.type = e.Mbr.PartitionType;
            p->SetParams(&entry);
            // The slot's own place: the commit keeps a slot only where the
            // partition's number says it is, and the reader numbers used
            // slots one after another (a free slot before it would move it).
            p->SetSlotNumber(i < 4 ? uint8_t(i) : uint8_t((e.PartitionNumber - 1) % 8));
            // The active area is kept in sectors of the disk's size, not the partition's. If
            // several matched entries carry the indicator, the last one handled stays.
            if (e.Mbr.BootIndicator != 0) {
                m_activeRetainedStart = uint64_t(e.StartingOffset) / bps;
                m_activeRetainedSize = uint64_t(e.PartitionLength) / bps;
            }
            // An emptied entry is skipped for the remaining partitions and by the loop that builds
            // volumes, so each entry is used once.
            e = Ex{};
            matched = true;
        }
        if (matched) {
            p->SlotWritten();
            it = pending.erase(it);
        } else {
            // A partition out of the table while it moves keeps its slot:
            // the commit that brings it back writes the slot with it, in
            // the same table write.
            if (!p->IsExcludedFromCommit() && !p->IsSlotKept()) {
                p->SetSlotNumber(kNoSlot);
            }
            ++it;
        }
    }
    for (uint32_t i = 0; i < mbr.p->PartitionCount; ++i) {
        const Ex& e = mbr.p->PartitionEntry[i];
        if (e.Mbr.PartitionType == 0 || e.PartitionLength <= 0) {
            continue;
        }
        CPartition* v = AddEntryVolume(this, e, (e.PartitionNumber - 1) & 7);
        if (v == nullptr) {
            continue;
        }
        // The mark, together with an empty type GUID, is how the next run recognises this volume
        // and deletes it.
        v->MarkError(1);
        const uint64_t vs = v->GetStart();
        const uint64_t ve = vs + v->GetSize();
        // Ranges are half open: a volume at 1000 with size 500 ends before 1500, so a partition
        // starting at 1500 does not overlap it. Partitions already matched are not in this list
        // and stay unmarked.
        for (CPartition* p : pending) {
            if (CPartition::Valid(p) && p->GetSize() != 0 && v->GetSize() != 0 &&
                p->GetStart() < ve && vs < p->GetStart() + p->GetSize()) {
                p->MarkError(1);
            }
        }
    }
    GetInfo(nullptr);
    return 0;
}

// Returns 0 without touching the disk unless it is a writable basic GPT disk, so callers cannot
// tell a skipped repair from a successful one.
uint32_t CDisk::RepairGptCopies() {
    if (DiskType != kDiskGpt || IsDynamic() || !m_writeEnable) {
        return 0;
    }
    api::IMemoryManager* mm = Memory();
    api::IDeviceRWBlock* block = GetDiskRWBlock();
    if (mm == nullptr || block == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    // The library's repair rebuilds a damaged copy from the other.
    const api::Result rc = RepairDriveLayoutEx(block, mm, Log(), nullptr, nullptr);
    return rc == api::kOk ? 0 : MapVozError(int32_t(rc));
}
