// What the file-level backup reaches of the engine above it: sector
// archives as block devices, acts run with a null handle, and the
// operation statistic of the running act. The engine entry registers the
// real ones when an act starts; tests register fakes. The backup code never
// calls the entry directly.
#pragma once

#include <cstdint>

class COperStatistic;
namespace api {
class IDeviceRWBlock;
}

namespace FB {

// Any member may be null: the call then fails as though the engine refused.
struct FB_ENGINE_SERVICES {
    // Opens a sector archive and gives a block device over the partition it
    // holds, with its archive handle; null on failure. `usePartition`
    // non-zero: the path lies inside partition `partition` of disk `disk`.
    api::IDeviceRWBlock* (*getArcRWBlock)(uint64_t* archiveHandle, uint64_t archiveId,
                                          const char* path, const char* password, uint32_t disk,
                                          uint32_t partition, int32_t usePartition) = nullptr;
    // Gives back what getArcRWBlock handed out.
    void (*releaseArcRWBlock)(api::IDeviceRWBlock* block, uint64_t archiveHandle) = nullptr;
    // Runs an act of the engine with a null handle (306, 21, 129, 174, 186).
    uint32_t (*act)(uint32_t code, void* record, uint64_t length) = nullptr;
    // The running act's statistic, or null.
    COperStatistic* (*operStatistic)() = nullptr;
};

// Copies the table in; null clears every entry.
void FBSetEngineServices(const FB_ENGINE_SERVICES* services);
const FB_ENGINE_SERVICES& FBGetEngineServices();

// The calls through the table. Without an entry: null, nothing, kFbNotSupported, null.
api::IDeviceRWBlock* FBServiceGetArcRWBlock(uint64_t* archiveHandle, uint64_t archiveId,
                                            const char* path, const char* password, uint32_t disk,
                                            uint32_t partition, int32_t usePartition);
void FBServiceReleaseArcRWBlock(api::IDeviceRWBlock* block, uint64_t archiveHandle);
uint32_t FBServiceAct(uint32_t code, void* record, uint64_t length);
COperStatistic* FBServiceOperStatistic();

}  // namespace FB
