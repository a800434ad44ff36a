// Writing an Apple partition map: the given partitions sorted by start, the
// gaps filled with free entries, the whole map as 32 KiB at offset 0.
#include <cstring>

#include "fdisk/apt/apt_ondisk.h"
#include "fdisk/fdisk.h"
#include "fdisk/scheme_io.h"

namespace fdisk {
namespace {

// Start and end must both stay below this, so that a block number fits the entry's 32 bits.
constexpr uint64_t kAptLimit = uint64_t{1} << 41;  // 2^32 blocks of 512 bytes
// 32768 / 512 = 64: the descriptor's block and 63 entries.
constexpr uint32_t kMapBlocks = kAptMapBytes / kAptBlockSize;

// Stops at a NUL or after the field's 32 bytes, so a type that fills its field is compared without
// reading past it.
bool IsType(const char* type, const char* name) {
    return std::strncmp(type, name, 32) == 0;
}

// The text is copied without its NUL; the cleared field supplies it. The data region is set to the
// whole range, as for a partition given without one.
void MakeFree(t_Apt* e, uint32_t start, uint32_t count) {
    std::memset(e, 0, sizeof *e);
    e->pmSig = kAptEntrySignature;
    e->pmPyPartStart = start;
    e->pmPartBlkCnt = count;
    e->pmDataCnt = count;
    std::memcpy(e->pmParType, "Apple_Free", 10);
}

}  // namespace

// Works in stages: turn the layout into entries, check them by start, add entries for the gaps,
// then build the 32 KiB and write them. The device is not written before the checks have passed,
// so a refused layout leaves the old map in place.
api::Result WriteAptTable(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                          const api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    // Sectors are turned into bytes and then into map blocks of 512 whatever the sector size: 1000
    // sectors of 4096 bytes make 8000 blocks.
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    uint64_t blocks64 = (disk.totalSectors << shift) / kAptBlockSize;
    // The descriptor's block count has 32 bits. A larger disk is used up to that count, and a
    // partition that ends beyond it is refused further down.
    if (blocks64 > 0xFFFFFFFFu) {
        Trace(log, "WritePartitionTableEx: APT Disk is truncated at 2Tb");
        blocks64 = 0xFFFFFFFFu;
    }
    const uint32_t diskBlocks = uint32_t(blocks64);

    t_Apt map[kAptMaxEntries];
    uint32_t n = 0;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& p = layout->PartitionEntry[i];
        // Free entries of the given layout are dropped because the gaps are worked out anew below.
        // Comparing 11 bytes includes the NUL, so a longer type that begins with these letters is
        // kept.
        if (std::memcmp(p.Apt.Type, "Apple_Free", 11) == 0 ||
            std::memcmp(p.Apt.Type, "Apple_VOID", 11) == 0) {
            continue;
        }
        // Tested before the entry is stored: 63 partitions fit and the 64th is refused. Dropped
        // free entries do not count.
        if (n == kAptMaxEntries) {
            Trace(log,
                  "WritePartitionTableEx: PartitionCount %u is greater than maximum possible %u",
                  n + 1, kAptMaxEntries);
            return LogError(log, api::kErrInvalid);
        }
        // The unsigned sum is formed before the signs are tested, since the trace wants both
        // values; a negative input wraps without harm and is refused by the next test.
        const uint64_t start = uint64_t(p.StartingOffset);
        const uint64_t end = start + uint64_t(p.PartitionLength);
        if (p.StartingOffset < 0 || p.PartitionLength < 0 || start >= kAptLimit ||
            end >= kAptLimit) {
            Trace(log,
                  "WritePartitionTableEx: Partition [0x%llx,0x%llx) out of 0x20000000000 boundary",
                  (unsigned long long)start, (unsigned long long)end);
            return LogError(log, api::kErrInvalid);
        }
        // An entry holds block numbers, so a remainder would be lost: offset 32768 is block 64,
        // but 33000 leaves 232 and is refused.
        if (start % kAptBlockSize != 0 || end % kAptBlockSize != 0) {
            Trace(log,
                  "WritePartitionTableEx: Partition [0x%llx,0x%llx) is not on a block boundary",
                  (unsigned long long)start, (unsigned long long)end);
            return LogError(log, api::kErrInvalid);
        }
        t_Apt& e = map[n++];
        // Fields the layout does not carry, such as pmBootAddr2 and pmBootEntry2, are written as
        // zero.
        std::memset(&e, 0, sizeof e);
        e.pmSig = kAptEntrySignature;
        e.pmPyPartStart = uint32_t(start / kAptBlockSize);
        e.pmPartBlkCnt = uint32_t((end - start) / kAptBlockSize);
        std::memcpy(e.pmPartName, p.Apt.Name, 32);
        std::memcpy(e.pmParType, p.Apt.Type, 32);
        e.pmLgDataStart = p.Apt.LgDataStart;
        e.pmDataCnt = p.Apt.DataCnt;
        if (e.pmDataCnt == 0 && e.pmLgDataStart == 0) {
            // No data region given: the whole partition, as readers expect.
            e.pmDataCnt = e.pmPartBlkCnt;
        }
        e.pmPartStatus = p.Apt.PartStatus;
        e.pmLgBootStart = p.Apt.LgBootStart;
        e.pmBootSize = p.Apt.BootSize;
        e.pmBootAddr = p.Apt.BootAddr;
        e.pmBootEntry = p.Apt.BootEntry;
        e.pmBootCksum = p.Apt.BootCksum;
        std::memcpy(e.pmProcessor, p.Apt.Processor, 16);
    }
    // Entries keep their order, so partition numbers (and the names the
    // system gives the partitions) stay; the checks look at them by start.
    uint32_t order[kAptMaxEntries];
    // An insertion sort of indexes, with at most 63 of them. Starts 1, 5000, 64 give the order 0,
    // 2, 1, while map itself is not moved. Equal starts keep their given order.
    for (uint32_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    for (uint32_t i = 1; i < n; ++i) {
        uint32_t key = order[i];
        uint32_t j = i;
        while (j > 0 && map[order[j - 1]].pmPyPartStart > map[key].pmPyPartStart) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = key;
    }
    // Comparing neighbours is enough: when each start is at or after the end before it, no two
    // partitions can overlap. The sum has 64 bits so that it cannot wrap.
    for (uint32_t i = 0; i + 1 < n; ++i) {
        const t_Apt& a = map[order[i]];
        const t_Apt& b = map[order[i + 1]];
        if (uint64_t{b.pmPyPartStart} < uint64_t{a.pmPyPartStart} + a.pmPartBlkCnt) {
            Trace(log, "WritePartitionTableEx: Partition [0x%x,0x%x) intersects with [0x%x,0x%x)",
                  a.pmPyPartStart, a.pmPartBlkCnt, b.pmPyPartStart, b.pmPartBlkCnt);
            return LogError(log, api::kErrInvalid);
        }
    }
    // The map must open the list at block 1, and nothing else may lie in
    // the 64 blocks the map is written over.
    if (n == 0 || map[0].pmPyPartStart != 1 || !IsType(map[0].pmParType, "Apple_partition_map")) {
        Trace(log,
              "WritePartitionTableEx: the map does not start with Apple_partition_map at block 1");
        return LogError(log, api::kErrInvalid);
    }
    // Looking at the second by start is enough, as the others start no earlier. A partition at
    // block 0 is caught here too: it sorts before the map, which then is the second one with its
    // start of 1.
    if (n > 1 && map[order[1]].pmPyPartStart < kMapBlocks) {
        Trace(log, "WritePartitionTableEx: Partition at block 0x%x lies inside the map",
              map[order[1]].pmPyPartStart);
        return LogError(log, api::kErrInvalid);
    }
    // Without overlaps the last partition by start also has the highest end. At least the map's
    // own entry exists here, so n - 1 is a valid index.
    const uint64_t lastEnd =
        uint64_t{map[order[n - 1]].pmPyPartStart} + map[order[n - 1]].pmPartBlkCnt;
    // Ending exactly at the end of the disk is allowed.
    if (lastEnd > diskBlocks) {
        Trace(log, "WritePartitionTableEx: partition boundary 0x%llx out of disk 0x%x",
              (unsigned long long)lastEnd, diskBlocks);
        return LogError(log, api::kErrInvalid);
    }

    // Free space gets entries of its own, after the partitions.
    const uint32_t partitions = n;
    bool skipped = false;
    for (uint32_t i = 0; i + 1 < partitions; ++i) {
        const t_Apt& a = map[order[i]];
        // Cannot wrap in 32 bits: the ends were found to be within diskBlocks.
        const uint32_t end = a.pmPyPartStart + a.pmPartBlkCnt;
        const uint32_t next = map[order[i + 1]].pmPyPartStart;
        // With the map ending at block 64, a next partition at 64 leaves no gap, and one at 128
        // gets a free entry of 64 blocks from 64.
        if (next <= end) {
            continue;
        }
        // With the 63 entries used up, further gaps go unlisted. The partitions have their entries
        // already, so none of them is lost.
        if (n == kAptMaxEntries) {
            if (!skipped) {
                Trace(log, "WritePartitionTableEx: Skip empty partitions");
                skipped = true;
            }
            break;
        }
        MakeFree(&map[n++], end, next - end);
    }
    // The space behind the last partition is a gap without a successor, so the loop above does not
    // see it.
    if (lastEnd < diskBlocks) {
        if (n < kAptMaxEntries) {
            MakeFree(&map[n++], uint32_t(lastEnd), uint32_t(diskBlocks - lastEnd));
        } else {
            Trace(log, "WritePartitionTableEx: Skip last empty partition");
        }
    }

    MemBuf buffer(mm, kAptMapBytes);
    if (!buffer) {
        return LogError(log, api::kErrNoMemory);
    }
    // The descriptor is made anew; its device fields, data and driver count are written as zero.
    t_AptDescriptor d{};
    d.sbSig = kAptDescriptorSignature;
    d.sbBlkSize = kAptBlockSize;
    d.sbBlkCount = diskBlocks;
    StoreAptDescriptor(buffer.get(), d);
    // This has to follow the free entries, since n is final only now. Entry i goes to block i + 1,
    // behind the descriptor: entry 0 to byte 512, entry 62 to byte 32256.
    for (uint32_t i = 0; i < n; ++i) {
        // Every entry tells the size of the whole map.
        map[i].pmMapBlkCnt = n;
        StoreAptEntry(buffer.get() + kAptBlockSize * (i + 1), map[i]);
    }
    api::Result rc = device->WriteBytes(0, buffer.get(), kAptMapBytes, 0);
    if (rc != api::kOk) {
        Trace(log, "Unable to write APT at sector 0. Error 0x%x", rc);
        return LogError(log, rc);
    }
    Trace(log, "Apt partition table is updated successfully");
    // Reached only after a successful write, so nobody is told of a table that was not written.
    NotifyTableWritten(device, log, disk);
    return api::kOk;
}

}  // namespace fdisk
