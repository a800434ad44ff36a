// The engine's C entry points: start, acts and shutdown, and the first-call
// set-up that every entry runs first.
#pragma once

#include <cstdint>

#include "core/api/orvsdk_api.h"

extern "C" {

// flags: the start-up flags; params: a _STUB_INIT_PARAMS or null.
ORVSDK_API uint32_t stubInit(uint32_t flags, const void* params);
// For act 286 `length` carries the result code whose text is wanted.
ORVSDK_API uint32_t stubAct(uint64_t handle, uint32_t code, void* record, uint64_t length);
ORVSDK_API uint32_t stubDone(void);
}

uint32_t stubFirstCall();

// The critical answers BH_Remove runs its removal with.
int32_t OurBHCritAns(int32_t question, int32_t* record);

// Start-up flags.
inline constexpr uint32_t kStubInitRestartLog = 0x1;
inline constexpr uint32_t kStubInitReinit = 0x2;
inline constexpr uint32_t kStubInitNoCHS = 0x8;
inline constexpr uint32_t kStubInitCdbEmulator = 0x10;
inline constexpr uint32_t kStubInitNoPhysical = 0x40;
inline constexpr uint32_t kStubInitReadOnly = 0x80;
inline constexpr uint32_t kStubInitNoRestartWork = 0x200;
inline constexpr uint32_t kStubInitIgnoreSIP = 0x400;

// The started layers, for tests: file-system library and burning layer.
extern int32_t g_vozdInited;
extern int32_t g_cdbInited;
