// File copy between two volumes and the migration of a system volume.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace VOZD {
class CFileSystem;
struct OptFormat;
}  // namespace VOZD

namespace ite {

// Copies the files of a source volume into a target volume. Exactly one of
// sourceDevice and sourceFs, and of targetDevice and targetFs, is given.
// Options: 0x100/0x200/0x300 update modes (0x300 with a target file system
// synchronises sub-directories), 0x1000 clears read-only attributes, 0x4000
// remembers security that could not be restored. The caller's IteStatus
// (registry id 0xFBFF) hears of include masks that matched nothing.
api::Result ITE_CopyFiles(api::IInterface* services, api::IDeviceRWBlock* sourceDevice,
                          VOZD::CFileSystem* sourceFs, api::IDeviceRWBlock* targetDevice,
                          VOZD::CFileSystem* targetFs, api::IDeviceRWBlock* tempDevice,
                          uint64_t options, uint8_t maskKind, const void* masks,
                          const void* sourceSubDir, const void* targetSubDir,
                          const void* copyMasks);

// Formats the target like the source, copies the preheat files into its
// first areaSectors sectors, grows the volume to the whole target and copies
// every other file behind them.
api::Result ITE_MigrateOs(api::IInterface* services, api::IDeviceRWBlock* sourceDevice,
                          api::IDeviceRWBlock* targetDevice, api::IDeviceRWBlock* tempDevice,
                          uint64_t options, uint8_t maskKind, const void* masks,
                          uint64_t areaSectors, const void* preheatMasks);

// The tree option bits of a copy's options.
uint64_t FileCopyTreeOptions(uint64_t options, bool fromFs, bool toFs);
// The format options of a migration's target for the source's type.
VOZD::OptFormat MigrateFormatOptions(uint64_t fsType, bool caseSensitive);

}  // namespace ite
