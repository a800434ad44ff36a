// The NTFS driver's entry points.
#pragma once

#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/rwblock.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

// A new unmounted volume object, null when memory runs out.
CFileSystem* CreateFsNtfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                          api::ITime* time, api::IBaseLog* log);

// The clusters holding metadata, one bit per cluster (bit i of byte i / 8)
// in a map from `mm` the caller frees. Flags bit 0x1: every file's data as
// well. *errors counts what could not be read. On failure *bitmap is null.
api::Result NtfsGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                                    api::IMessage* sink, uint32_t flags, uint8_t** bitmap,
                                    uint64_t* bits, uint32_t* clusterShift, uint32_t* errors);

}  // namespace VOZD
