// A target volume brought up to date with a source at file level, and the
// sync state of a mounted file system against saved trees.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "ite/ite_status.h"

namespace api {
class IIndexFile;
}
namespace VOZD {
class CFileSystem;
}

namespace ite {

api::Result ITE_FileSync(api::IInterface* services, api::IDeviceRWBlock* source,
                         VOZD::CFileSystem* sourceFs, api::IDeviceRWBlock* previous,
                         api::IIndexFile* previousIndex, api::IDeviceRWBlock* target,
                         api::IIndexFile* targetIndex, uint8_t kind, const void* excludes,
                         api::IDeviceRWBlock* tmp, const void* sourcePath, const void* targetPath,
                         const void* paths, uint32_t method);

using CdpNameFn = api::Result (*)(uint64_t context, uint64_t index, const void** name,
                                  uint8_t* kind);
using CdpDataFn = api::Result (*)(uint64_t context, uint64_t index, uint64_t from, uint64_t* start,
                                  uint64_t* length);

api::Result ITE_FileSyncCdp(api::IInterface* services, uint32_t unused,
                            api::IIndexFile* previousIndex, api::IDeviceRWBlock* source,
                            VOZD::CFileSystem* sourceFs, api::IDeviceRWBlock* target,
                            api::IIndexFile* targetIndex, uint8_t kind, const void* excludes,
                            api::IDeviceRWBlock* tmp, const void* sourcePath,
                            const void* targetPath, const void* paths, uint64_t context,
                            uint64_t count, CdpNameFn names, CdpDataFn data);

api::Result ITE_CheckSyncState(api::IInterface* services, VOZD::CFileSystem* fs,
                               api::IIndexFile* previousIndex, api::IIndexFile* serverIndex,
                               api::IIndexFile* outputIndex, uint32_t enumFlags, uint8_t kind,
                               const void* excludes, const void* dropExcludes, uint64_t context,
                               EnumTreeCallback callback, uint32_t* state);

api::Result ITE_FBMarkChangedFiles(api::IInterface* services, VOZD::CFileSystem* fs,
                                   api::IIndexFile* previousIndex, api::IIndexFile* outputIndex,
                                   uint8_t kind, const void* excludes, const void* dropExcludes,
                                   uint32_t* state);

}  // namespace ite
