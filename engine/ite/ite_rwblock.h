// Entries of the copy engine: the volume move, and (from itedev) the block
// devices it makes for other subsystems.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/rwblock.h"
#include "itedev/itedev.h"

namespace ite {

// Moves the volume that starts at offset 0 of `device` by `shift` sectors
// (new start - old start) on the same device, in the direction that never
// overwrites data not yet read: by runs of used clusters when a driver
// recognises the volume and `sectorBySector` is false, else every sector.
// With a restart saver registered the move keeps a restart record: on a
// break or an error after the first write the record stays, so that
// ITE_RestartMoveFs can finish the move.
api::Result ITE_MoveFs(api::IInterface* services, api::IDeviceRWBlock* device, int64_t& shift,
                       bool sectorBySector);

// Finishes the move whose record the registry's restart saver holds;
// `device` is positioned as for the interrupted move.
api::Result ITE_RestartMoveFs(api::IInterface* services, api::IDeviceRWBlock* device);

}  // namespace ite
