// The HFS+ driver's entry points.
#pragma once

#include "core/api/message.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"

namespace VOZD {

// A new unmounted volume object, null when memory runs out.
CFileSystem* CreateFsHfsPlus(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                             api::ITime* time, api::IBaseLog* log);

// The block sizes HFS+ allows on a device of `sectors` sectors; false (with
// a message to the sink when there is one) when it cannot be formatted.
bool GetHfsFormatParameters(uint64_t sectors, uint16_t sectorSize, api::IMessage* sink,
                            t_FormatParams* params);

// What FormatHfs would refuse before it writes: the geometry, the options
// record and the label (at most 255 HFS+ characters, 0xA0001015). Called
// before the device is verified or trimmed, so that a refusal writes
// nothing.
Result CheckHfsFormatRequest(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                             uint64_t bytes, uint16_t sectorSize, uint32_t blockSize,
                             uint8_t labelKind, const void* label, uint32_t labelLength,
                             const OptFormat* options);

// Formats the device as HFS+, or HFSX when the options ask for case-sensitive
// names; the options' flag bytes (optionB) hold the journal request in byte 0
// and the case-sensitive request in byte 1, logSize the journal's bytes,
// optionA, optionC and optionD the catalog, extents and attributes node sizes.
Result FormatHfs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                 api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                 api::IBaseLog* log, uint16_t sectorSize, uint32_t blockSize, uint8_t labelKind,
                 const void* label, uint32_t labelLength, const t_BadBlock* bad,
                 const OptFormat* options);

// Checks an HFS+ or HFSX volume and, with the fix flag, repairs it; the
// summary's status tells what was found. Without the fix flag nothing is
// written to the device, not even a journal replay.
Result CheckHfs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                api::IBaseLog* log, const OptCheck* options, CHKDSK_INFO* info);

// The blocks of the volume a metadata-only copy needs (boot blocks, both
// headers, the journal, the special files; with `flags` bit 0 the data
// forks, bit 1 the resource forks of every file): a bitmap from `mm`, bit b
// of byte b / 8 least significant first, of *blocks bits of 2^*shift bytes.
// Extents outside the volume and unreadable records are counted in *count.
// A journal is replayed when the device takes writes.
Result HfsGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                              api::IMessage* sink, uint32_t flags, uint8_t** bitmap,
                              uint64_t* blocks, uint32_t* shift, uint32_t* count);

}  // namespace VOZD
