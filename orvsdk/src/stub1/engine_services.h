// What the engine entry keeps for the running operation beside the state it
// shares with the layers below (runtime/engine_state.h): its own
// critical-answer entry, the caller's callbacks and new disk identifiers.
// The surface test and the break request, which act through the disk layer,
// are in enginedev/disk_services.h.
#pragma once

#include <cstdint>

#include "runtime/engine_state.h"

// The engine's own entry point, installed by every start: the caller's
// answers (act 257), the engine's own in default-answer mode, and the
// break protocol of question 3.
int32_t EmptyCritAns(int32_t question, int32_t* parameter);
// The caller's critical-answer and status callbacks (acts 257 and 275);
// they outlive the engine's shutdown.
extern CritAnsProc ExternCritAns;
extern void* ExternPutStat;

// 16 random bytes of the engine's random source, marked as a version 4 GUID.
void StubGetNewGUID(uint8_t guid[16]);

namespace api {
class IDeviceRWBlock;
}
// The snapshot service partitions ask before live processing: never
// available in this engine, so they fall back to their other hot-processing
// modes.
bool SnapkeeperAvailable();
api::IDeviceRWBlock* SnapkeeperGetVolumeRWBlock(const char* path, uint32_t flags, uint64_t a,
                                                uint64_t b, uint64_t c);
