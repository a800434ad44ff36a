// The sectors a GPT rewrite touches, kept so that a rewrite that fails half
// way (a Boot Camp disk's MBR refused after the GPT went out) can put both
// tables back as they were.
#pragma once

#include <cstdint>

#include "fdisk/fdisk_private.h"

namespace fdisk {

class GptTableSnapshot {
public:
    explicit GptTableSnapshot(api::IBaseMemoryManager* mm) : m_mm(mm) {}
    ~GptTableSnapshot();
    GptTableSnapshot(const GptTableSnapshot&) = delete;
    GptTableSnapshot& operator=(const GptTableSnapshot&) = delete;

    // Sector 0 through the primary entry array, and the backup array and
    // header at the end of the disk, for arrays of up to `arraySectors`
    // (at least those of 128 entries).
    api::Result Take(api::IDeviceRWBlock* device, const api::DISK_INFORMATION& disk,
                     uint64_t arraySectors = 0);
    // Writes back what was taken, one GPT copy at a time (the one not whole
    // on the disk now first) and sector 0 last; a device that refuses some
    // sectors still gets the others back, and a refused sector that never
    // changed counts as restored.
    api::Result Restore(api::IDeviceRWBlock* device, api::IBaseLog* log);

private:
    api::IBaseMemoryManager* m_mm;
    uint8_t* m_front = nullptr;
    uint8_t* m_back = nullptr;
    uint64_t m_sectorSize = 0;
    uint32_t m_shift = 0;
    uint64_t m_frontBytes = 0;
    uint64_t m_backOffset = 0;
    uint64_t m_backBytes = 0;
};

}  // namespace fdisk
