// Act 779: makes a disk start the engine's boot manager so that the
// prepared recovery environment can be reached at boot. On an MBR disk
// the boot manager's code goes into the first sectors and its options
// block is set; the disk's first sectors are saved beforehand so that the
// removal can put them back.
#pragma once

#include <cstddef>
#include <cstdint>

class CModelRoot;

namespace vsr {

// The boot manager's options block: from sector 58, 1024 bytes.
inline constexpr uint64_t kOptionsSector = 58;
inline constexpr uint32_t kOptionsBytes = 1024;
inline constexpr uint32_t kOptionsMagic = 0xFEAA7C1D;
inline constexpr size_t kOptStamp = 4;       // u32
inline constexpr size_t kOptSelection = 11;  // u16
inline constexpr size_t kOptPrevious = 13;   // u16
inline constexpr size_t kOptStampCopy = 15;  // u32
inline constexpr size_t kOptLoader = 19;     // u32: sector where the OS loader starts

// Sectors of the options block on a disk of that sector size.
inline uint32_t OptionsSectors(uint32_t sectorSize) {
    return sectorSize == 0 ? 0 : (kOptionsBytes + sectorSize - 1) / sectorSize;
}

}  // namespace vsr

// Act 779 over the record (after the caller's commit preparation). GPT
// disks are refused in the reboot scenario (0x11117, nothing written) and
// left alone in the boot scenario: their headers are never disguised.
uint32_t VSR_InstallConfigBM(CModelRoot* manager, void* record, size_t length);
