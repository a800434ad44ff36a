// File copy between two volumes and the migration of a system volume.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace VOZD {
class CFileSystem;
}

namespace ite {

api::Result ITE_CopyFiles(api::IInterface* services, api::IDeviceRWBlock* sourceDevice,
                          VOZD::CFileSystem* sourceFs, api::IDeviceRWBlock* targetDevice,
                          VOZD::CFileSystem* targetFs, api::IDeviceRWBlock* tempDevice,
                          uint64_t options, uint8_t maskKind, const void* masks,
                          const void* sourceSubDir, const void* targetSubDir,
                          const void* copyMasks);

api::Result ITE_MigrateOs(api::IInterface* services, api::IDeviceRWBlock* sourceDevice,
                          api::IDeviceRWBlock* targetDevice, api::IDeviceRWBlock* tempDevice,
                          uint64_t options, uint8_t maskKind, const void* masks,
                          uint64_t areaSectors, const void* preheatMasks);

}  // namespace ite
