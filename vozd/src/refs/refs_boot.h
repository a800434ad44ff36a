// The ReFS boot sector (both versions): its checksum, the acceptance test
// the mounts run over sector 0 and the last sector, and the trace dump.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"

namespace VOZD {

// The first 64 bytes of the 512-byte boot sector, little-endian. The
// checksum and the test read the sector beyond these 64 bytes (up to
// BootSize), so a RefsBoot is always the start of a whole sector buffer.
struct RefsBoot {
    uint8_t Jump[3];        // zero as written
    uint8_t Signature[4];   // "ReFS" or "ZUDI"
    uint8_t Zero07[4];      // must be zero
    uint8_t Zero0B[5];      // zero as written
    uint8_t RecordTag[4];   // "FSRS" as written
    uint16_t BootSize;      // length of the checksummed structure
    uint16_t BootCheckSum;  // over bytes 3..BootSize-1 without 0x16/0x17
    uint64_t SectorsPerVolume;
    uint32_t BytesPerSector;  // 512 to 4096
    uint32_t SectorsPerCluster;
    uint8_t MajorVersion;  // 1 or 3
    uint8_t MinorVersion;
    uint8_t Zero2A[2];
    uint32_t VolumeFlags;
    uint8_t Zero30[8];
    uint64_t SerialNumber;

    // The 16-bit checksum of sector bytes 3 to end - 1, skipping 0x16 and
    // 0x17; 0 when end is below 4. The sector must hold end bytes.
    uint16_t CheckSum(uint32_t end) const;

    // The acceptance test. volumeBytes is the device size; maxBootSize the
    // device's sector size, which is also how many bytes of the sector the
    // caller holds; requiredMajor 1 or 3; name prefixes every message. A
    // null log only suppresses the messages. True when accepted.
    bool Check(const uint64_t& volumeBytes, uint32_t maxBootSize, uint32_t requiredMajor,
               const char* name, api::IBaseLog* log) const;

    // The dump at trace level 8; nothing without a log.
    void Trace(uint64_t deviceSectors, uint64_t sectorNumber, uint32_t deviceSectorSize,
               const char* text1, const char* text2, uint32_t version, api::IBaseLog* log) const;
};

static_assert(sizeof(RefsBoot) == 64);
static_assert(offsetof(RefsBoot, Signature) == 0x03);
static_assert(offsetof(RefsBoot, RecordTag) == 0x10);
static_assert(offsetof(RefsBoot, BootSize) == 0x14);
static_assert(offsetof(RefsBoot, BootCheckSum) == 0x16);
static_assert(offsetof(RefsBoot, SectorsPerVolume) == 0x18);
static_assert(offsetof(RefsBoot, BytesPerSector) == 0x20);
static_assert(offsetof(RefsBoot, SectorsPerCluster) == 0x24);
static_assert(offsetof(RefsBoot, MajorVersion) == 0x28);
static_assert(offsetof(RefsBoot, MinorVersion) == 0x29);
static_assert(offsetof(RefsBoot, VolumeFlags) == 0x2C);
static_assert(offsetof(RefsBoot, SerialNumber) == 0x38);

// Trace levels of the boot messages.
inline constexpr uint32_t kRefsBootCheckLevel = 2;
inline constexpr uint32_t kRefsBootTraceLevel = 8;

}  // namespace VOZD
