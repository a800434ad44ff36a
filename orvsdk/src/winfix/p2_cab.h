// Driver and kernel files of Windows 2000, XP and Server 2003 out of the
// cabinets of their driver cache, and the question to the user for the
// location of a driver file the hardware adjustment cannot find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/cab_extract.h"
#include "stub1/windows_fixups.h"

namespace api {
class IDeviceRWBlock;
}
class BreakGuard;
class CModelRoot;
class CPartition;
class IBreakPoll;
class IModelLayers;

// The cabinet reader's volumes and breaks through the model's layers: files
// on volume devices through the file-system library, the layers' break
// poll, and breaks suspended on their disk layer (nested, counted).
class ModelCabHost final : public ICabHost {
public:
    // Null: no break poll and nothing to suspend.
    explicit ModelCabHost(IModelLayers* layers) : m_layers(layers) {}
    ~ModelCabHost();
    CNAFile* CreateVolumeFile(api::IDeviceRWBlock* device) override;
    bool BreakRequested() override;
    void SuspendBreaks() override;
    void ResumeBreaks() override;

private:
    IModelLayers* m_layers;
    uint32_t m_suspended = 0;
    std::unique_ptr<BreakGuard> m_guard;
};

// The platform of the folder the user chose last (1 "i386", 2 "amd64",
// 3 "ia64"); it only shapes the location proposed in the question.
extern uint8_t i_platform;
// Set when the user asked to be spared further cabinet questions; each
// hardware adjustment clears it when it starts.
extern uint32_t g_bIgnoreAskWinCab;

// The display text of a Windows version ("XP 64-bit", "2003 Server",
// "Server 2008 R2"); "Unknown" for any other code.
const char* getWinDescription(WINVER_FLAGS version);

// Size of the location buffers of the driver question and of the cabinet
// search: the texts are cut to fit.
inline constexpr size_t kP2CabPathSize = 1024;

// Asks the user where a missing driver file is: question 273 with the text
// (select, ignore from now on, or cancel), then question 285 with the
// location record, the proposal from `path` (kP2CabPathSize bytes) in and
// the choice out with slashes. With a manager and a chosen partition of a
// disk, *partition is that partition (else null). `breaks` (or the
// manager's) is polled first: a pending break answers 0.
// 1 a location was chosen; 2 ignore such questions; anything else cancel.
int32_t P2_GetDriverCritAns(const char* question, char* path, CModelRoot* manager,
                            CPartition** partition, IBreakPoll* breaks = nullptr);

// The location record of question 285.
#pragma pack(push, 1)
struct P2CabLocation {
    uint32_t size;       // 1761
    uint32_t kind;       // out: 3 a partition of a disk
    uint8_t hostOnly;    // no engine manager: host paths only
    uint32_t disk;       // out
    uint32_t partition;  // out
    uint8_t primary;     // out: 1 primary, 0 logical
    uint8_t reserved18[56];
    uint8_t* (*allocate)(size_t size);  // for memory the callee hands back
    uint8_t reserved82[654];
    char path[1025];  // in: the proposal; out: the choice
};
#pragma pack(pop)
static_assert(sizeof(P2CabLocation) == 1761);
static_assert(offsetof(P2CabLocation, disk) == 9);
static_assert(offsetof(P2CabLocation, primary) == 17);
static_assert(offsetof(P2CabLocation, allocate) == 74);
static_assert(offsetof(P2CabLocation, path) == 736);

// Looks for the file in the service pack cabinets sp4 to sp1 and then
// "driver.cab" of the platform folders "i386", "amd64", "ia64" under the
// cabinet base on the source volume (null: the host), then under the
// alternative base on the host, then asks for the installation media, and
// extracts it from the first cabinet that holds it into the target folder
// under the target name (null: the same name).
// Outputs (each may be null): a cabinet existed; the cabinet the file came
// from (kP2CabPathSize bytes); the file was in a cabinet; the reader's code
// when the extraction failed. `altCabBase` (kP2CabPathSize bytes, or null
// for no second base and no question) becomes the folder the user chose.
// `layers` give the break poll and the disk layer whose breaks are
// suspended while a file is written (null: neither).
// 1 the file was extracted, else 0.
uint32_t P2_ExtractFileFromCab(api::IDeviceRWBlock* sourceVolume, const char* cabBase,
                               char* altCabBase, WINVER_FLAGS version,
                               api::IDeviceRWBlock* targetVolume, const char* targetFolder,
                               const char* fileName, const char* targetName, uint32_t* cabinetSeen,
                               char* cabinetPath, uint32_t* foundInCabinet, uint32_t* extractError,
                               IModelLayers* layers = nullptr);
