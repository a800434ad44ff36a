// A GPT held back by the MBR in sector 0 (gpt_ondisk.h, kGptHeldTag): the
// mark a conversion from MBR puts on the copies it writes before sector 0,
// the test readers make of it, and its removal before an MBR is written.
#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_ondisk.h"
#include "fdisk/scheme_io.h"

namespace fdisk {
namespace {

// The header sectors of a copy: the primary's and the backup's places.
bool HeaderPlaces(const api::DISK_INFORMATION& disk, uint64_t out[2]) {
    if (disk.totalSectors < 3) {
        return false;
    }
    out[0] = 1;
    out[1] = disk.totalSectors - 1;
    return true;
}

bool HoldsFor(const uint8_t* header, uint32_t crc) {
    return std::memcmp(header, "EFI PART", 8) == 0 &&
           std::memcmp(header + kGptHeldTagOffset, kGptHeldTag, sizeof kGptHeldTag) == 0 &&
           LoadLe32(header + kGptHeldCrcOffset) == crc;
}

}  // namespace

api::Result Sector0Crc(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                       const api::DISK_INFORMATION& disk, uint32_t* crc) {
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    MemBuf sector(mm, size_t{1} << shift);
    if (!sector) {
        return api::kErrNoMemory;
    }
    const api::Result rc = ReadAt(device, 0, shift, sector.get(), size_t{1} << shift);
    if (rc == api::kOk) {
        *crc = CalculateCrc32(sector.get(), size_t{1} << shift);
    }
    return rc;
}

void HoldGptForSector0(uint8_t* header, uint32_t sector0Crc) {
    std::memcpy(header + kGptHeldTagOffset, kGptHeldTag, sizeof kGptHeldTag);
    StoreLe32(header + kGptHeldCrcOffset, sector0Crc);
}

bool GptHeldBySector0(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                      const api::DISK_INFORMATION& disk, bool heldAt[2]) {
    uint64_t lbas[2];
    uint32_t crc = 0;
    if (!HeaderPlaces(disk, lbas) || Sector0Crc(device, mm, disk, &crc) != api::kOk) {
        return false;
    }
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    MemBuf header(mm, size_t{1} << shift);
    if (!header || (size_t{1} << shift) < kGptHeldCrcOffset + 4) {
        return false;
    }
    bool any = false;
    for (int c = 0; c < 2; ++c) {
        const bool held =
            ReadAt(device, lbas[c], shift, header.get(), size_t{1} << shift) == api::kOk &&
            HoldsFor(header.get(), crc);
        if (heldAt != nullptr) {
            heldAt[c] = held;
        }
        any = any || held;
    }
    return any;
}

api::Result DropHeldGpt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                        api::IBaseLog* log, const api::DISK_INFORMATION& disk) {
    bool held[2] = {false, false};
    if (!GptHeldBySector0(device, mm, disk, held)) {
        return api::kOk;
    }
    uint64_t lbas[2];
    HeaderPlaces(disk, lbas);
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    MemBuf zeros(mm, size_t{1} << shift);
    if (!zeros) {
        return LogError(log, api::kErrNoMemory);
    }
    std::memset(zeros.get(), 0, size_t{1} << shift);
    // Each header left is still held by the sector 0 that stays until the
    // caller's write: a stop in between reads the disk by its MBR as before.
    for (int c = 0; c < 2; ++c) {
        if (!held[c]) {
            continue;
        }
        Trace(log, "The GPT header at 0x%llx a stopped conversion left is cleared",
              (unsigned long long)lbas[c]);
        const api::Result rc = WriteAt(device, lbas[c], shift, zeros.get(), size_t{1} << shift);
        if (rc != api::kOk) {
            return LogError(log, rc);
        }
    }
    const api::Result rc = FlushWrites(device);
    return rc != api::kOk ? LogError(log, rc) : api::kOk;
}

}  // namespace fdisk
