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

// ReFS 3.x.
// Everything the format would refuse, decided before the device is touched
// (messages to the sink when given): the size, the sector size (0: 512),
// the cluster size (raised to the sector size), the options, the label.
Result CheckReFs3FormatRequest(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               uint64_t bytes, uint32_t sectorSize, uint32_t clusterSize,
                               uint8_t labelKind, const void* label, uint32_t labelLength,
                               const OptFormat* options, api::IMessage* sink);

// The format dispatcher's entries for ReFS 3.x.
bool GetReFs3FormatParameters(uint64_t sectors, uint16_t sectorSize, const OptFormat* options,
                              api::IMessage* sink, t_FormatParams* params);
// In sectors: the size GetReFs3FormatParameters asks for. kErrNotSupported
// for other cluster sizes and for a volume that holds anything (no resize).
Result GetReFs3MinSize(uint16_t sectorSize, uint32_t clusterSize, uint64_t dataClusters,
                       uint64_t files, uint64_t directories, uint64_t* size);
// A new volume on the device; then its first mount, which makes the system
// directories and files, only when the format succeeded.
Result FormatReFs3(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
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
