// The engine-wide option-adding block-device factory and the cached devices
// the disk model asks of it when it copies, checks or measures a partition.
#pragma once

#include <cstdint>

#include "core/api/rwblock.h"

// Makes the engine-wide factory over the file-system library's registry
// unless it exists; 0, or the failure as an engine code.
uint32_t Create_RwMgm_RWBlockManager();

// Destroys the engine-wide factory, when there is one; every cached device
// must be gone before. Called at the engine's end.
void Destroy_RwMgm_RWBlockManager();
// The factory of virtualisation-host disks; this engine has none, so there
// is nothing to destroy.
void Destroy_EsxRwblock_RWBlockManager();

// A cached device over `device`, or null when none can be made; then the
// caller goes on with its device uncached. The device stays the caller's:
// destroying the cached one leaves it alone.
api::IDeviceRWBlock* CreateCachedRWBlock(api::IDeviceRWBlock* device);
