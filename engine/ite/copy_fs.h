// A volume copied to another device by its used blocks, grown or shrunk to
// the target on the way; the source is only ever read.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace api {
class IIndexFile;
}

namespace ite {

// Copy flags.
inline constexpr uint32_t kCopyBySector = 0x1;
inline constexpr uint32_t kCopyNoPerfTest = 0x2;
inline constexpr uint32_t kCopyCheckFirst = 0x4;
inline constexpr uint32_t kCopyFit = 0x8;
inline constexpr uint32_t kCopyMetadataOnly = 0x10;
inline constexpr uint32_t kCopyIndexScan10000 = 0x20;
inline constexpr uint32_t kCopyIndexScan20000 = 0x10000;

// Resize outcomes.
inline constexpr uint32_t kCopyGrown = 1;
inline constexpr uint32_t kCopyShrunk = 2;

api::Result ITE_CopyFs(api::IInterface* services, api::IDeviceRWBlock* source,
                       api::IDeviceRWBlock* target, api::IIndexFile* index, uint32_t flags,
                       uint8_t excludeKind, const void* excludes, api::IDeviceRWBlock* swap);

// Only the clusters that hold file-system metadata, the geometry kept.
api::Result CopyMetadataOnly(api::IMemoryManager* mm, api::IInterface* services,
                             api::IMessage* sink, api::IDeviceRWBlock* source,
                             api::IDeviceRWBlock* target, api::IIndexFile* index);

}  // namespace ite
