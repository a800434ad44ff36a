// Entries of the copy engine's own block devices that other subsystems make:
// the copy-on-write overlay and the RAM disk.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/rwblock.h"

namespace ite {

// A copy-on-write overlay over `device`, keeping what does not fit in
// memory on `swap` when one is given. Neither device is owned; the overlay
// reports itself writable whatever the device below.
api::Result ITE_CreateProtectedRWBlock(api::IInterface* registry, api::IDeviceRWBlock* device,
                                       api::IDeviceRWBlock* swap, api::IDeviceRWBlock** out);

// A RAM disk of `sizeBytes` bytes that reads zeros where nothing was
// written, backed by `swap` (not owned) when one is given.
api::Result ITE_CreateTmpRWBlock(api::IInterface* registry, api::IDeviceRWBlock* swap,
                                 uint64_t sizeBytes, api::IDeviceRWBlock** out);

}  // namespace ite
