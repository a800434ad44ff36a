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
        // Unused records may hold anything; they are neither checked nor written.
        if (!IsUsedEntry(e)) {
            continue;
        }
        if (e.PartitionStyle != api::PARTITION_STYLE_GPT) {
            Trace(log, "WritePartitionTableEx: PartitionEntry[%u] is not of GPT style (%u)", i,
                  e.PartitionStyle);
            return false;
        }
        // The order of the tests matters: signs come before the casts, and the start is known to
        // lie below endByte before it is subtracted. With endByte 495104 an entry of 1024 bytes at
        // 494592 fails, because just 512 bytes are left.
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
        // Looking back at earlier entries covers each pair once, and those have passed the range
        // test, so their sums cannot overflow. Ranges are half open: an entry that starts where
        // another ends does not overlap it.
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

// `slot` counts from 0, one less than the partition number. The entry must have passed
// CheckEntries, since a negative offset or a length of 0 would turn into a wrong LBA here.
void FillSlot(uint8_t* array, uint32_t slot, uint32_t entrySize,
              const api::PARTITION_INFORMATION_EX& e, uint32_t shift) {
    EfiPartitionEntry d{};
    d.PartitionTypeGUID = e.Gpt.PartitionType;
    d.UniquePartitionGUID = e.Gpt.PartitionId;
    d.StartingLBA = uint64_t(e.StartingOffset) >> shift;
    // EndingLBA is inclusive: start 2048 with a length of 2048 sectors ends at 4095.
    d.EndingLBA = d.StartingLBA - 1 + (uint64_t(e.PartitionLength) >> shift);
    d.Attributes = e.Gpt.Attributes;
    std::memcpy(d.PartitionName, e.Gpt.Name, sizeof d.PartitionName);
    StoreGptEntry(array + uint64_t{slot} * entrySize, d);
}

// Which copies of the present GPT are whole, and the entry size of one
// with `count` entries (that size is kept; a disk without one gets 128).
struct PresentCopies {
    // These defaults also stand for a disk of fewer than three sectors, which is not probed.
    bool primary = false;
    bool backup = false;
    uint32_t entrySize = kGptEntrySize;
};

PresentCopies ProbeCopies(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm, uint32_t shift,
                          uint64_t total, uint32_t count) {
    PresentCopies present;
    MemBuf header(mm, size_t{1} << shift);
    if (!header) {
        return present;
    }
    // The backup is looked for in the last sector, not where the primary points, because that is
    // where the new one will go.
    const uint64_t lbas[2] = {1, total - 1};
    bool* valid[2] = {&present.primary, &present.backup};
    bool sized = false;
    for (int c = 0; c < 2; ++c) {
        uint8_t* entries = nullptr;
        // The null log keeps the probe quiet; finding no GPT here is normal for a disk that is
        // getting its first one.
        if (CheckGptTable(lbas[c], header.get(), mm, nullptr, device, shift, &entries) ==
            api::kOk) {
            *valid[c] = true;
            EfiPartitionTableHeader h{};
            LoadGptHeader(header.get(), &h);
            // The primary is probed first, so its entry size wins when both copies have `count`
            // entries. A copy with another count still counts as whole but does not set the size.
            if (!sized && h.NumberOfPartitionEntries == count) {
                present.entrySize = h.SizeOfPartitionEntry;
                sized = true;
            }
        }
        mm->Free(entries);
    }
    return present;
}

}  // namespace

// Changes the caller's layout in place, so the new GUIDs are visible there afterwards. Those
// already set are kept, which makes a repeated call harmless.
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

// Everything is checked and built in memory before the first table write, so a refused layout or a
// lack of memory leaves the tables on the disk as they were. With `keepMbr` sector 0 is neither
// examined nor rewritten.
api::Result WriteGptTables(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                           api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                           api::DRIVE_LAYOUT_INFORMATION_EX* layout, bool keepMbr) {
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    const uint64_t sectorSize = uint64_t{1} << shift;
    const uint64_t total = disk.totalSectors;
    // The array keeps the number of entries the layout was read with, and
    // the entry size of the table on the disk.
    const uint32_t count = layout->Gpt.MaxPartitionCount;
    const PresentCopies present =
        total >= 3 ? ProbeCopies(device, mm, shift, total, count) : PresentCopies{};
    const uint32_t entrySize = present.entrySize;
    const uint64_t entryBytes = uint64_t{count} * entrySize;
    if (count == 0 || entryBytes > kGptMaxArrayBytes) {
        Trace(log, "WritePartitionTableEx: MaxPartitionCount 0x%x of 0x%x bytes is out of range",
              count, entrySize);
        return LogError(log, api::kErrInvalid);
    }
    // Only used entries need a slot, so PartitionCount itself may exceed `count`. The limit is
    // also what lets `place` below always find a free slot.
    uint32_t used = 0;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        used += IsUsedEntry(layout->PartitionEntry[i]) ? 1 : 0;
    }
    if (used > count) {
        Trace(log,
              "WritePartitionTableEx: PartitionCount (0x%x) is greater than maximum possible 0x%x",
              used, count);
        return LogError(log, api::kErrInvalid);
    }
    // Two sizes from here on: 130 entries of 128 bytes are 16640 bytes, which the CRC covers, but
    // 33 sectors or 16896 bytes are written.
    const uint64_t arraySectors = ArraySectors(entryBytes, shift);
    const uint64_t arrayBytes = arraySectors << shift;

    // The usable area must leave room for both copies.
    const uint64_t first = layout->Gpt.StartingUsableOffset >> shift;
    const uint64_t usable = layout->Gpt.UsableLength >> shift;
    // For usable == 0 or huge values this can wrap; the tests of `usable` that follow come before
    // the one that reads `last`.
    const uint64_t last = first + usable - 1;
    // With 32 array sectors the minimum is 68: MBR, two headers, two arrays and one usable sector.
    // Testing that first keeps total - 2 - arraySectors from wrapping. On 1000 sectors the area
    // must lie within 34..966.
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
    // Comes after the checks, so a layout they refuse keeps its zero GUIDs, and before FillSlot
    // and the header copy the GUIDs.
    AssignMissingGuids(device, log, layout);

    MemBuf array(mm, arrayBytes);
    MemBuf header(mm, sectorSize);
    // One block for three lists: two arrays of `count` uint32_t and `count` flag bytes, 1152 bytes
    // for 128 entries. The wider type comes first so that it stays aligned. The flags are read
    // before they are set, so the block has to start out zeroed.
    MemBuf slots(mm, size_t{count} * (1 + 2 * sizeof(uint32_t)));
    if (!array || !header || !slots) {
        return LogError(log, api::kErrNoMemory);
    }
    uint32_t* badNumbers = reinterpret_cast<uint32_t*>(slots.get());
    uint32_t* duplicates = badNumbers + count;
    uint8_t* taken = reinterpret_cast<uint8_t*>(duplicates + count);
    uint32_t badCount = 0;
    uint32_t duplicateCount = 0;
    // The first pass gives every valid number its own slot, so that misfits cannot take one
    // claimed further on. With numbers 1, 1 and 0, the first entry gets slot 0 and the others
    // wait. Bad numbers are placed before duplicates, so the third entry then gets slot 1 and the
    // second slot 2.
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& e = layout->PartitionEntry[i];
        if (!IsUsedEntry(e)) {
            continue;
        }
        const uint32_t n = e.PartitionNumber;
        if (n < 1 || n > count) {
            Trace(log, "PartitionEntry[%u].PartitionNumber is incorrect (%u)", i, n);
            badNumbers[badCount++] = i;
        } else if (taken[n - 1]) {
            Trace(log, "PartitionEntry[%u].PartitionNumber is already used", i);
            duplicates[duplicateCount++] = i;
        } else {
            taken[n - 1] = 1;
            FillSlot(array.get(), n - 1, entrySize, e, shift);
        }
    }
    auto place = [&](const uint32_t* waiting, uint32_t n) {
        uint32_t slot = 0;
        for (uint32_t w = 0; w < n; ++w) {
            while (taken[slot]) {
                ++slot;  // at most `count` used entries in all: a slot is free
            }
            taken[slot] = 1;
            FillSlot(array.get(), slot, entrySize, layout->PartitionEntry[waiting[w]], shift);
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

    // These fields are common to both copies; writeCopy fills in the addresses and the header CRC.
    // The array must be complete by now, since its CRC is taken here.
    EfiPartitionTableHeader h{};
    std::memcpy(h.Signature, "EFI PART", 8);
    h.Revision = kGptRevision;
    h.HeaderSize = kGptHeaderSize;
    h.FirstUsableLBA = first;
    h.LastUsableLBA = last;
    h.DiskGUID = layout->Gpt.DiskId;
    h.NumberOfPartitionEntries = count;
    h.SizeOfPartitionEntry = entrySize;
    h.PartitionEntryArrayCRC32 = CalculateCrc32(array.get(), entryBytes);

    // What goes in sector 0 is decided now and written last, once both
    // copies of the new GPT are on the disk.
    api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
    // Holds the address of the pointer because `classic` is filled in later; whichever return is
    // taken, the value it has at that moment is freed.
    struct FreeClassic {
        api::IBaseMemoryManager* mm;
        api::DRIVE_LAYOUT_INFORMATION** p;
        ~FreeClassic() { mm->Free(*p); }
    } freeClassic{mm, &classic};
    bool protective = false;
    bool hold = false;
    uint32_t heldFor = 0;
    if (!keepMbr) {
        uint64_t classicSize = 0;
        api::Result rc = GetDriveLayoutInt(device, mm, log, &disk, false, &classic, &classicSize);
        uint32_t foreign = 0;
        const bool keep =
            rc == api::kOk && IsGpt(classic, &disk, &foreign) &&
            (foreign == 0 || (classic->PartitionCount == 4 && layout->PartitionCount > 1 &&
                              IsGptRetained(classic, layout)));
        // The MBR is replaced unless the present one was read, passes IsGpt, and either has no
        // foreign count or is retained beside the new layout. A failed read therefore also leads
        // to a new one.
        protective = !keep;
        // A disk read by its MBR becomes GPT at the write of sector 0, not
        // before: until then the new copies wait for the MBR they replace.
        const bool readAsMbr =
            rc == api::kOk && !IsGpt(classic, &disk, &foreign) &&
            ((!present.primary && !present.backup) || GptHeldBySector0(device, mm, disk));
        // Without a checksum of the present sector 0 there is nothing to tie the copies to, so
        // they are then written without being held.
        if (readAsMbr && Sector0Crc(device, mm, disk, &heldFor) == api::kOk) {
            hold = true;
        }
        // CreateGptProtectiveMbr is handed a layout in every case; if none was read, a zeroed one
        // with room for four entries takes its place.
        if (protective && classic == nullptr) {
            classic = static_cast<api::DRIVE_LAYOUT_INFORMATION*>(
                mm->Malloc(api::DriveLayoutSize(4), api::kMallocZero));
            if (classic == nullptr) {
                return LogError(log, api::kErrNoMemory);
            }
        }
    }

    // One copy at a time, its array before its header, settled before the
    // other is touched: a write that stops anywhere leaves one whole copy,
    // old or new. The copy that is whole now is the last to go; when both
    // are, the backup goes first and the primary, which readers take, keeps
    // the old table until the new one is complete behind it.
    auto writeCopy = [&](bool primary) -> api::Result {
        // `h` is shared between the calls, so all three addresses are set each time. On 1000
        // sectors with 32 for the array, the primary has 1, 999 and 2, and the backup 999, 1 and
        // 967.
        h.MyLBA = primary ? 1 : total - 1;
        h.AlternateLBA = primary ? total - 1 : 1;
        h.PartitionEntryLBA = primary ? 2 : total - 1 - arraySectors;
        // The buffer serves both copies; clearing it removes what the previous call left,
        // including a hold mark.
        std::memset(header.get(), 0, sectorSize);
        StoreGptHeader(header.get(), h);
        StoreLe32(header.get() + kGptHeaderCrcOffset, GptHeaderCrc(header.get(), kGptHeaderSize));
        // Done after the CRC is stored, so the CRC is that of the plain header. The size test
        // keeps the held value inside the sector buffer.
        if (hold && sectorSize >= kGptHeldCrcOffset + 4) {
            HoldGptForSector0(header.get(), heldFor);
        }
        const char* which = primary ? "primary" : "backup";
        api::Result rc = WriteAt(device, h.PartitionEntryLBA, shift, array.get(), arrayBytes);
        if (rc != api::kOk) {
            Trace(log, "Unable to write %s partitions entries at sector 0x%llx. Error 0x%x", which,
                  (unsigned long long)h.PartitionEntryLBA, rc);
            return rc;
        }
        rc = WriteAt(device, h.MyLBA, shift, header.get(), sectorSize);
        if (rc != api::kOk) {
            Trace(log, "Unable to write %s partition table header sector 0x%llx. Error 0x%x", which,
                  (unsigned long long)h.MyLBA, rc);
            return rc;
        }
        rc = FlushWrites(device);
        if (rc != api::kOk) {
            Trace(log, "Unable to flush the %s partition table. Error 0x%x", which, rc);
        }
        return rc;
    };
    // True in one case: the backup is whole and the primary is not. With both, neither or just the
    // primary whole, the backup is written first.
    const bool primaryFirst = !present.primary && present.backup;
    api::Result rc = writeCopy(primaryFirst);
    // A failure in the first copy stops here, so the other one stays untouched on the disk.
    if (rc == api::kOk) {
        rc = writeCopy(!primaryFirst);
    }
    if (rc == api::kOk && protective) {
        rc = CreateGptProtectiveMbr(device, mm, log, &disk, classic);
    }
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    Trace(log, "Gpt partition table is updated successfully");
    // Reached only when every step has succeeded; a partly written table returns above without the
    // notification.
    NotifyTableWritten(device, log, disk);
    return api::kOk;
}

}  // namespace fdisk
