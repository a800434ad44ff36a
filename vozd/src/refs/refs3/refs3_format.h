// The ReFS 3.x formatter: the checks the format dispatcher asks first, and
// a volume object that lays a new volume on a device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_fs.h"

namespace VOZD {

inline constexpr uint32_t kRefs3BootSectorBytes = 512;
// Bytes cleared at each end of the device before anything else is written.
inline constexpr uint32_t kRefs3FormatClearedEnd = 0x10000;
// The volume is a whole number of these; smaller devices are refused.
inline constexpr uint64_t kRefs3FormatSizeUnit = 0x4000000;
inline constexpr uint64_t kRefs3FormatMinBytes = 0x20000000;
// The new volume's global reservation, in clusters.
inline constexpr uint64_t kRefs3FormatReservation = 4096;
// Volume information of a new volume: its flags (0x4: the first writable
// mount makes the system files; 0x40: new files get integrity streams).
inline constexpr uint32_t kRefs3FormatVolumeFlags = 0x184;
inline constexpr uint32_t kRefs3FormatIntegrityFlag = 0x40;
// The verify block a new volume names: one cluster at 35.
inline constexpr uint64_t kRefs3FormatVerifyCluster = 35;
// The clusters kept allocated at the end of the volume.
inline constexpr uint64_t kRefs3FormatEndClusters = 4;
// The boot sector's volume flags.
inline constexpr uint32_t kRefs3FormatBootFlags = 0xA;
// The longest label: its row must fit the smallest page's largest row.
inline constexpr uint32_t kRefs3FormatMaxLabelUnits = 2040;

// The ReFS 3.x choices in the format options: the serial as every
// formatter takes it (serialLength 8: `serial`), and three bytes of its own
// at offsets 24 (integrity streams), 25 (the boot name "ZUDI") and 26 (the
// minor version, 0 for 1).
struct Refs3FormatChoices {
    bool serialGiven = false;
    uint64_t serial = 0;
    bool integrity = false;
    bool alternateName = false;
    uint8_t minorVersion = 1;
};
// kErrInvalid for a serial source other than 0 and 8.
Result ReadRefs3FormatChoices(const OptFormat* options, Refs3FormatChoices* choices);

// Fills a 512-byte boot sector: the sectors of the device's whole 64 MiB
// units, the geometry, version 3.minor, the serial and the checksum.
void BuildRefs3BootSector(uint8_t* sector, uint64_t deviceBytes, uint32_t bytesPerSector,
                          uint32_t clusterSize, uint8_t minorVersion, bool alternateName,
                          uint64_t serial);

class CReFsFormat3 : public CFileSystemRefs {
public:
    static CReFsFormat3* Make(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                              api::ITime* time, api::IBaseLog* log);

    // Takes the device (not owned), clears both of its ends and starts the
    // engine on it in its creating mode. Refusals write nothing.
    Result Create(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                  const OptFormat* options, api::IMessage* sink);
    // The volume information table, the end clusters, the checkpoints, the
    // shutdown, then the boot sector at the device's end and at its start.
    Result DoFormat(const uint16_t* label, uint32_t labelLength, api::IMessage* sink);

protected:
    CReFsFormat3(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                 api::IBaseLog* log);
    ~CReFsFormat3() override;

private:
    Result WriteVolumeInfo(CmsTrCtx* ctx, const uint16_t* label, uint32_t labelLength);
    Result WriteBootSectors();
    void PutSummary(api::IMessage* sink) const;

    Refs3FormatChoices m_choices;
    uint8_t m_guid[16] = {};
    uint64_t m_freeAtFormat = 0;
};

}  // namespace VOZD
