// The ReFS 1.x formatter: a volume object that lays a new, empty file
// system on a device, and the checks the format dispatcher asks first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_fs.h"

namespace VOZD {

// The fixed choices of a new volume.
inline constexpr uint32_t kRefs1FormatClusterSize = 0x10000;
inline constexpr uint32_t kRefs1FormatMinSectorSize = 512;
inline constexpr uint32_t kRefs1FormatMaxSectorSize = 4096;
// A device of at most this many bytes (after adding 0xFFFFF) is too small.
inline constexpr uint64_t kRefs1FormatTooSmall = 0x1FFFFFFF;
// The size a format needs, in bytes; GetReFsMinSize answers it in sectors.
inline constexpr uint64_t kRefs1FormatMinBytes = 0x20000000;
// The volume is a whole number of these (the engine's 4096-block groups).
inline constexpr uint64_t kRefs1FormatSizeUnit = 0x4000000;
// Reservation amounts the volume information record asks for (blocks).
inline constexpr uint64_t kRefs1FormatSpareCapacity = 8192;
inline constexpr uint64_t kRefs1FormatFirstReserve = 80;
// The up-case table (128 KiB, 8 blocks) and the verify block (1 cluster).
inline constexpr uint32_t kRefs1UpcaseBytes = 0x20000;
inline constexpr uint64_t kRefs1UpcaseBlocks = 8;
inline constexpr uint64_t kRefs1VerifyBlockBlocks = 4;
// The blocks kept back at the end of the volume and their owner.
inline constexpr uint64_t kRefs1EndReserveBlocks = 16;
inline constexpr uint64_t kRefs1EndReserveOwner = 0xFFFF;
// The boot sector: its size and the checksummed extent.
inline constexpr uint32_t kRefs1BootSectorBytes = 512;
// OptFormat::serialLength asking for OptFormat::serial as the serial number.
inline constexpr uint8_t kRefs1SerialFromOptions = 8;
// The longest label: its row must fit the table's largest row (a quarter of
// a page, less the 8-byte key).
inline constexpr uint32_t kRefs1FormatMaxLabelUnits = 2040;
// Split percent of the volume information rows.
inline constexpr uint32_t kRefs1FormatSplitPercent = 90;

// A format label in UTF-16 from the string manager, for either version:
// *units 0 and *out null for no label; kErrNameTooLong past maxUnits. The
// caller frees *out with mm.
Result ConvertRefsFormatLabel(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                              uint8_t kind, const void* label, uint32_t length, uint32_t maxUnits,
                              uint16_t** out, uint32_t* units);

// Fills a 512-byte boot sector for a device of deviceBytes: the sectors of
// the whole 64 MiB units, 64 KiB clusters, version 1.1, the serial, the
// checksum. bytesPerSector must be a power of two from 512 to 4096.
void BuildRefs1BootSector(uint8_t* sector, uint64_t deviceBytes, uint32_t bytesPerSector,
                          uint64_t serial);

// What Create would refuse, decided before the device is touched: the
// size, the sector size (0 is taken as 512 here), the cluster size and the
// options. kErrInvalid on a refusal, with the formatter's message when a
// sink is given.
Result CheckReFsFormatRequest(uint64_t bytes, uint32_t sectorSize, uint32_t clusterSize,
                              const OptFormat* options, api::IMessage* sink);
// The same, and the label must convert to UTF-16 and fit its row
// (kErrNameTooLong): the dispatcher's check before it verifies or trims the
// device.
Result CheckReFsFormatRequest(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                              uint64_t bytes, uint32_t sectorSize, uint32_t clusterSize,
                              uint8_t labelKind, const void* label, uint32_t labelLength,
                              const OptFormat* options, api::IMessage* sink);

class CReFsFormat : public CFileSystemRefs1 {
public:
    // A new format object, null when memory runs out. log may be null.
    static CReFsFormat* Make(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                             api::ITime* time, api::IBaseLog* log);

    // Takes the device (not owned) and starts the engine on it: superblocks,
    // allocators, object and schema tables. A sector size of 0 means the
    // device's. Refusals (cluster size, sector size, options) write nothing.
    Result Create(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                  const OptFormat* options, api::IMessage* sink);
    // The volume information table with its rows and streams, the end
    // reserve, the checkpoints, then the boot sector at the start and at the
    // device's last 512 bytes. label is UTF-16 (may be null with length 0).
    Result DoFormat(const uint16_t* label, uint32_t labelLength, api::IMessage* sink);

    const uint8_t* VolumeGuid() const { return m_guid; }
    // Free blocks of the volume allocator once the end reserve is taken.
    uint64_t FreeBlocksAtEnd() const { return m_freeBlocks; }

protected:
    CReFsFormat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                api::IBaseLog* log);
    ~CReFsFormat() override;

private:
    Result CreateSystemStream(CmsTrCtx1* ctx, uint64_t key, uint64_t blocks, const uint8_t* data);
    Result ReserveEnd(CmsTrCtx1* ctx);
    Result WriteBootSectors();
    void PutSummary(api::IMessage* sink) const;

    const OptFormat* m_options = nullptr;
    uint8_t m_guid[16] = {};
    uint64_t m_freeBlocks = 0;
};

}  // namespace VOZD
