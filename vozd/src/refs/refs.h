// The ReFS 1.x and 3.x driver's entry points.
#pragma once

#include "core/api/message.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"

namespace VOZD {

// A new unmounted volume object, null when memory runs out.
CFileSystem* CreateFsRefs1(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log);
CFileSystem* CreateFsRefs3(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log);

// The check dispatcher's entry for ReFS 1.x: a read-only walk, nothing is
// repaired. `options` may be null; `info` receives the summary.
Result CheckRefs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                 api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                 api::IBaseLog* log, const OptCheck* options, CHKDSK_INFO* info);

// The format dispatcher's entries for ReFS 1.x.
bool GetReFsFormatParameters(uint64_t sectors, uint16_t sectorSize, const OptFormat* options,
                             api::IMessage* sink, t_FormatParams* params);
Result GetReFsMinSize(uint16_t sectorSize, uint32_t clusterSize, uint64_t flags, uint64_t reserved,
                      uint64_t reserved2, uint64_t* size);
Result FormatReFs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                  api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                  api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                  const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                  const OptFormat* options);

// The blocks (16 KiB each) that hold the volume's metadata; the caller frees
// the bitmap with `mm`. Never writes.
Result RefsGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                               api::IMessage* sink, uint8_t** bitmap, uint64_t* bits,
                               uint32_t* shift, uint64_t* outside);

}  // namespace VOZD
