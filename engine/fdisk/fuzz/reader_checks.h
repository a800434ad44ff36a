// What the reader harness asks of one input, shared with the test that
// replays the inputs it once failed on: every reader runs over the disk (the
// divvy finder too) and none may write; a layout read is written back to a
// copy; the repair, on a copy, keeps every partition where the readers found
// it and has nothing left to do when run again.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "fdisk/drive_layout.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/sco/sco_item.h"
#include "fuzz_device.h"

namespace fdisk_fuzz {

namespace detail {

// Frees a layout buffer of the caller's memory manager on scope exit.
template <typename T>
struct Owned {
    api::IBaseMemoryManager* mm;
    T* p = nullptr;
    uint64_t size = 0;
    ~Owned() { mm->Free(p); }
};

// Where each partition lies and what it is, as the extended reader gives it.
inline std::vector<uint8_t> Partitions(const api::DRIVE_LAYOUT_INFORMATION_EX* l) {
    std::vector<uint8_t> out;
    auto put = [&out](const void* p, size_t n) {
        out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    put(&l->PartitionStyle, sizeof l->PartitionStyle);
    for (uint32_t i = 0; i < l->PartitionCount; ++i) {
        const api::PARTITION_INFORMATION_EX& e = l->PartitionEntry[i];
        if (!fdisk::IsUsedEntry(e)) {
            continue;
        }
        put(&e.StartingOffset, sizeof e.StartingOffset);
        put(&e.PartitionLength, sizeof e.PartitionLength);
        put(&e.PartitionNumber, sizeof e.PartitionNumber);
        if (e.PartitionStyle == api::PARTITION_STYLE_GPT) {
            put(&e.Gpt.PartitionType, sizeof e.Gpt.PartitionType);
            put(&e.Gpt.PartitionId, sizeof e.Gpt.PartitionId);
        } else if (e.PartitionStyle == api::PARTITION_STYLE_MBR) {
            put(&e.Mbr.PartitionType, sizeof e.Mbr.PartitionType);
        }
    }
    return out;
}

}  // namespace detail

// The input's first byte picks the sector size and the medium, the rest is
// the disk. Answers the failed check, or nullptr.
inline const char* CheckReaders(api::IBaseMemoryManager* mm, const uint8_t* data, size_t size) {
    if (size < 1) {
        return nullptr;
    }
    const uint32_t sectorSize = (data[0] & 1) != 0 ? 4096 : 512;
    const uint32_t media = (data[0] & 2) != 0 ? 11 : 12;
    FuzzDevice device(data + 1, size - 1, sectorSize, media);

    detail::Owned<api::DRIVE_LAYOUT_INFORMATION> classic{mm};
    GetDriveLayout(&device, mm, nullptr, &classic.p, &classic.size);
    detail::Owned<api::DRIVE_LAYOUT_INFORMATION_EX> layout{mm};
    const api::Result rc = GetDriveLayoutEx(&device, mm, nullptr, &layout.p, &layout.size);
    if (device.writes != 0) {
        return "a reader wrote";
    }
    if (rc == api::kOk && api::DriveLayoutExSize(layout.p->PartitionCount) > layout.size) {
        return "the layout is larger than its buffer";
    }
    std::vector<uint8_t> before;
    if (rc == api::kOk) {
        before = detail::Partitions(layout.p);
        FuzzDevice copy(data + 1, size - 1, sectorSize, media);
        for (uint32_t i = 0; i < layout.p->PartitionCount; ++i) {
            layout.p->PartitionEntry[i].RewritePartition = 1;
        }
        SetDriveLayoutEx(&copy, mm, nullptr, layout.p);
    }
    if (rc == api::kOk && classic.p != nullptr && classic.p->PartitionCount != 0) {
        FuzzDevice copy(data + 1, size - 1, sectorSize, media);
        SetDriveLayout(&copy, mm, nullptr, classic.p);
    }
    {
        detail::Owned<api::DRIVE_LAYOUT_INFORMATION_EX> own{mm};
        GetDriveInternalLayoutEx(&device, mm, nullptr, &own.p, &own.size);
        GetDriveInternalLayoutEx(&device, mm, nullptr, nullptr, nullptr);
    }
    if (device.writes != 0) {
        return "the internal reader wrote";
    }
    // Divvies: every slice found must lie inside the slot that holds it.
    fdisk::SCO_INFORMATION sco[4];
    fdisk::FindOpenServerSlices(&device, mm, 63, 255, sco);
    for (const fdisk::SCO_INFORMATION& s : sco) {
        if (s.DivisionOffset != 0 &&
            uint64_t(s.DivisionOffset) * 512 >= uint64_t(s.Partition.PartitionLength)) {
            return "a divvy lies outside its slot";
        }
    }
    if (device.writes != 0) {
        return "the divvy finder wrote";
    }

    FuzzDevice repaired(data + 1, size - 1, sectorSize, media);
    RepairDriveLayoutEx(&repaired, mm, nullptr, nullptr, nullptr);
    if (repaired.writes != 0) {
        detail::Owned<api::DRIVE_LAYOUT_INFORMATION_EX> after{mm};
        const api::Result again = GetDriveLayoutEx(&repaired, mm, nullptr, &after.p, &after.size);
        if (rc == api::kOk && (again != api::kOk || detail::Partitions(after.p) != before)) {
            return "the repair moved, dropped or changed a partition";
        }
        const int writes = repaired.writes;
        RepairDriveLayoutEx(&repaired, mm, nullptr, nullptr, nullptr);
        if (repaired.writes != writes) {
            return "a second repair wrote again";
        }
    }
    return nullptr;
}

}  // namespace fdisk_fuzz
