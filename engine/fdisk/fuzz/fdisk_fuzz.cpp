// libFuzzer harness: an input is a disk image (its first byte picks the
// sector size and medium); every reader runs over it (the divvy finder
// too), the normal readers must not write, and a layout read is written
// back to a copy.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/mem_mgr.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/sco/sco_item.h"
#include "fuzz_device.h"

using fdisk_fuzz::FuzzDevice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static core::TMemMgr* mm = new core::TMemMgr(nullptr, 0);
    const uint32_t sectorSize = (data[0] & 1) != 0 ? 4096 : 512;
    const uint32_t media = (data[0] & 2) != 0 ? 11 : 12;
    FuzzDevice device(data + 1, size - 1, sectorSize, media);

    api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
    uint64_t classicSize = 0;
    GetDriveLayout(&device, mm, nullptr, &classic, &classicSize);
    api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    uint64_t layoutSize = 0;
    api::Result rc = GetDriveLayoutEx(&device, mm, nullptr, &layout, &layoutSize);
    if (device.writes != 0) {
        std::abort();  // a reader wrote
    }
    if (rc == api::kOk && api::DriveLayoutExSize(layout->PartitionCount) > layoutSize) {
        std::abort();
    }
    if (rc == api::kOk) {
        FuzzDevice copy(data + 1, size - 1, sectorSize, media);
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            layout->PartitionEntry[i].RewritePartition = 1;
        }
        SetDriveLayoutEx(&copy, mm, nullptr, layout);
    }
    if (rc == api::kOk && classic != nullptr && classic->PartitionCount != 0) {
        FuzzDevice copy(data + 1, size - 1, sectorSize, media);
        SetDriveLayout(&copy, mm, nullptr, classic);
    }
    GetDriveInternalLayoutEx(&device, mm, nullptr, nullptr, nullptr);
    // Divvies: every slice found must lie inside the slot that holds it.
    fdisk::SCO_INFORMATION sco[4];
    fdisk::FindOpenServerSlices(&device, mm, 63, 255, sco);
    for (const fdisk::SCO_INFORMATION& s : sco) {
        if (s.DivisionOffset != 0 &&
            uint64_t(s.DivisionOffset) * 512 >= uint64_t(s.Partition.PartitionLength)) {
            std::abort();
        }
    }
    if (device.writes != 0) {
        std::abort();
    }
    mm->Free(classic);
    mm->Free(layout);
    return 0;
}
