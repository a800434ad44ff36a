// One extent of a snapshot kept by the outside snapshot service, as a
// read-only block device.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/rwblock.h"

namespace rwmgm {

// Opens the extent [offset, offset + size) of the snapshot. Answers
// kErrNotSupported while the engine carries no snapshot-service client.
api::Result CreateVeridanSnapshotRWBlock(uint32_t snapshotId, uint64_t offset, uint64_t size,
                                         api::IInterface* registry, api::IDeviceRWBlock** out);

}  // namespace rwmgm
