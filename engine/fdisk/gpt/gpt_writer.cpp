// Writing a GPT: entry array, primary and backup copies, the MBR in front.
#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_ondisk.h"
#include "fdisk/gpt/hybrid_mbr.h"
#include "fdisk/scheme_io.h"

namespace fdisk {
namespace {

// Every used entry inside the usable area, on sector boundaries, not empty,
// and no two of them overlapping: a table that breaks this is not written.
bool CheckEntries(const api::DRIVE_LAYOUT_INFORMATION_EX* layout, uint64_t firstByte,
                  uint64_t endByte, uint64_t sectorSize, api::IBaseLog* log) {
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& e = layout->PartitionEntry[i];
        if (!IsUsedEntry(e)) {
            continue;
        }
        if (e.PartitionStyle != api::PARTITION_STYLE_GPT) {
            Trace(log, "WritePartitionTableEx: PartitionEntry[%u] is not of GPT style (%u)", i,
                  e.PartitionStyle);
            return false;
        }
        const bool inside = e.StartingOffset >= 0 && e.PartitionLength > 0 &&
                            uint64_t(e.StartingOffset) % sectorSize == 0 &&
                            uint64_t(e.PartitionLength) % sectorSize == 0 &&
                            uint64_t(e.StartingOffset) >= firstByte &&
                            uint64_t(e.StartingOffset) < endByte &&
                            uint64_t(e.PartitionLength) <= endByte - uint64_t(e.StartingOffset);
        if (!inside) {
            Trace(
                log,
                "WritePartitionTableEx: PartitionEntry[%u] [0x%llx,+0x%llx) is outside the usable "
                "area or not on a sector boundary",
                i, (long long)e.StartingOffset, (long long)e.PartitionLength);
            return false;
        }
        for (uint32_t j = 0; j < i; ++j) {
            const auto& o = layout->PartitionEntry[j];
            if (!IsUsedEntry(o)) {
                continue;
            }
            if (e.StartingOffset < o.StartingOffset + o.PartitionLength &&
                o.StartingOffset < e.StartingOffset + e.PartitionLength) {
                Trace(log, "WritePartitionTableEx: PartitionEntry[%u] overlaps PartitionEntry[%u]",
                      i, j);
                return false;
            }
        }
    }
    return true;
}

void FillSlot(uint8_t* array, uint32_t slot, const api::PARTITION_INFORMATION_EX& e,
              uint32_t shift) {
    EfiPartitionEntry d{};
    d.PartitionTypeGUID = e.Gpt.PartitionType;
    d.UniquePartitionGUID = e.Gpt.PartitionId;
    d.StartingLBA = uint64_t(e.StartingOffset) >> shift;
    d.EndingLBA = d.StartingLBA - 1 + (uint64_t(e.PartitionLength) >> shift);
    d.Attributes = e.Gpt.Attributes;
    std::memcpy(d.PartitionName, e.Gpt.Name, sizeof d.PartitionName);
    StoreGptEntry(array + uint64_t{slot} * kGptEntrySize, d);
}

}  // namespace

void AssignMissingGuids(api::IDeviceRWBlock* device, api::IBaseLog* log,
                        api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout->PartitionStyle != api::PARTITION_STYLE_GPT) {
        return;
    }
    if (GuidIsZero(layout->Gpt.DiskId)) {
        NewUniqueId(device, &layout->Gpt.DiskId);
        Trace(log, "New disk GUID {%s}", GuidText(layout->Gpt.DiskId).text);
    }
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        auto& e = layout->PartitionEntry[i];
        if (e.PartitionStyle == api::PARTITION_STYLE_GPT && IsUsedEntry(e) &&
            GuidIsZero(e.Gpt.PartitionId)) {
            NewUniqueId(device, &e.Gpt.PartitionId);
            Trace(log, "PartitionEntry[%u] gets the unique GUID {%s}", i,
                  GuidText(e.Gpt.PartitionId).text);
        }
    }
}

api::Result WriteGptTables(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                           api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                           api::DRIVE_LAYOUT_INFORMATION_EX* layout, bool keepMbr) {
    if (layout->Gpt.MaxPartitionCount != kGptEntryCount) {
        Trace(log, "WritePartitionTableEx: MaxPartitionCount is not 0x80: 0x%x",
              layout->Gpt.MaxPartitionCount);
        return LogError(log, api::kErrInvalid);
    }
    if (layout->PartitionCount > kGptEntryCount) {
        Trace(log,
              "WritePartitionTableEx: PartitionCount (0x%x) is greater than maximum possible 0x80",
              layout->PartitionCount);
        return LogError(log, api::kErrInvalid);
    }
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    const uint64_t sectorSize = uint64_t{1} << shift;
    const uint64_t total = disk.totalSectors;
    const uint64_t arraySectors = WrittenArraySectors(shift);
    const uint64_t arrayBytes = arraySectors << shift;

    // The usable area must leave room for both copies.
    const uint64_t first = layout->Gpt.StartingUsableOffset >> shift;
    const uint64_t usable = layout->Gpt.UsableLength >> shift;
    const uint64_t last = first + usable - 1;
    if (total < 2 * arraySectors + 4 || layout->Gpt.StartingUsableOffset % sectorSize != 0 ||
        layout->Gpt.UsableLength % sectorSize != 0 || usable == 0 || first < 2 + arraySectors ||
        usable > total || last > total - 2 - arraySectors) {
        Trace(log, "WritePartitionTableEx: usable area 0x%llx+0x%llx does not fit the disk 0x%llx",
              (unsigned long long)first, (unsigned long long)usable, (unsigned long long)total);
        return LogError(log, api::kErrInvalid);
    }
    if (!CheckEntries(layout, first << shift, (last + 1) << shift, sectorSize, log)) {
        return LogError(log, api::kErrInvalid);
    }
    AssignMissingGuids(device, log, layout);

    MemBuf array(mm, arrayBytes);
    MemBuf header(mm, sectorSize);
    if (!array || !header) {
        return LogError(log, api::kErrNoMemory);
    }
    bool taken[kGptEntryCount] = {};
    uint32_t badNumbers[kGptEntryCount];
    uint32_t duplicates[kGptEntryCount];
    uint32_t badCount = 0;
    uint32_t duplicateCount = 0;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& e = layout->PartitionEntry[i];
        if (!IsUsedEntry(e)) {
            continue;
        }
        const uint32_t n = e.PartitionNumber;
        if (n < 1 || n > kGptEntryCount) {
            Trace(log, "PartitionEntry[%u].PartitionNumber is incorrect (%u)", i, n);
            badNumbers[badCount++] = i;
        } else if (taken[n - 1]) {
            Trace(log, "PartitionEntry[%u].PartitionNumber is already used", i);
            duplicates[duplicateCount++] = i;
        } else {
            taken[n - 1] = true;
            FillSlot(array.get(), n - 1, e, shift);
        }
    }
    auto place = [&](const uint32_t* waiting, uint32_t count) {
        uint32_t slot = 0;
        for (uint32_t w = 0; w < count; ++w) {
            while (taken[slot]) {
                ++slot;  // the list holds at most 128 entries in all: a slot is free
            }
            taken[slot] = true;
            FillSlot(array.get(), slot, layout->PartitionEntry[waiting[w]], shift);
        }
    };
    if (badCount != 0) {
        Trace(log, "Try to insert %u partition entry(s) in empty slots", badCount);
        place(badNumbers, badCount);
    }
    if (duplicateCount != 0) {
        Trace(log, "Try to insert %u duplicated partition entry(s) in empty slots", duplicateCount);
        place(duplicates, duplicateCount);
    }

    EfiPartitionTableHeader h{};
    std::memcpy(h.Signature, "EFI PART", 8);
    h.Revision = kGptRevision;
    h.HeaderSize = kGptHeaderSize;
    h.MyLBA = 1;
    h.AlternateLBA = total - 1;
    h.FirstUsableLBA = first;
    h.LastUsableLBA = last;
    h.DiskGUID = layout->Gpt.DiskId;
    h.PartitionEntryLBA = 2;
    h.NumberOfPartitionEntries = kGptEntryCount;
    h.SizeOfPartitionEntry = kGptEntrySize;
    h.PartitionEntryArrayCRC32 = CalculateCrc32(array.get(), kGptEntryCount * kGptEntrySize);
    StoreGptHeader(header.get(), h);
    StoreLe32(header.get() + kGptHeaderCrcOffset, GptHeaderCrc(header.get(), kGptHeaderSize));

    api::Result rc = api::kOk;
    if (!keepMbr) {
        api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
        uint64_t classicSize = 0;
        rc = GetDriveLayoutInt(device, mm, log, &disk, false, &classic, &classicSize);
        uint32_t foreign = 0;
        bool keep = rc == api::kOk && IsGpt(classic, &disk, &foreign) &&
                    (foreign == 0 || (classic->PartitionCount == 4 && layout->PartitionCount > 1 &&
                                      IsGptRetained(classic, layout)));
        if (!keep) {
            if (classic == nullptr) {
                classic = static_cast<api::DRIVE_LAYOUT_INFORMATION*>(
                    mm->Malloc(api::DriveLayoutSize(4), api::kMallocZero));
            }
            rc = classic == nullptr ? api::kErrNoMemory
                                    : CreateGptProtectiveMbr(device, mm, log, &disk, classic);
        } else {
            rc = api::kOk;
        }
        mm->Free(classic);
        if (rc != api::kOk) {
            return LogError(log, rc);
        }
    }

    rc = WriteAt(device, 1, shift, header.get(), sectorSize);
    if (rc != api::kOk) {
        Trace(log, "Unable to write primary partition table at sector 1. Error 0x%x", rc);
        return LogError(log, rc);
    }
    rc = WriteAt(device, 2, shift, array.get(), arrayBytes);
    if (rc != api::kOk) {
        Trace(log, "Unable to write primary partitions entries at sector 2. Error 0x%x", rc);
        return LogError(log, rc);
    }
    h.MyLBA = total - 1;
    h.AlternateLBA = 1;
    h.PartitionEntryLBA = total - 1 - arraySectors;
    std::memset(header.get(), 0, sectorSize);
    StoreGptHeader(header.get(), h);
    StoreLe32(header.get() + kGptHeaderCrcOffset, GptHeaderCrc(header.get(), kGptHeaderSize));
    rc = WriteAt(device, h.PartitionEntryLBA, shift, array.get(), arrayBytes);
    if (rc != api::kOk) {
        Trace(log, "Unable to write backup partitions entries at sector 0x%llx. Error 0x%x",
              (unsigned long long)h.PartitionEntryLBA, rc);
        return LogError(log, rc);
    }
    rc = WriteAt(device, h.MyLBA, shift, header.get(), sectorSize);
    if (rc != api::kOk) {
        Trace(log, "Unable to write backup partition table header sector 0x%llx. Error 0x%x",
              (unsigned long long)h.MyLBA, rc);
        return LogError(log, rc);
    }
    Trace(log, "Gpt partition table is updated successfully");
    NotifyTableWritten(device, log, disk);
    return api::kOk;
}

}  // namespace fdisk
