// The NTFS driver's entry points.
#pragma once

#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/rwblock.h"
#include "vozd/src/defrag_report.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"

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

// Formats `device` as NTFS 3.1. Label in `labelKind` (UTF-8 or UTF-16);
// `badBlocks` ends at a length of 0 (may be null).
api::Result FormatNtfs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                       api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                       api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize,
                       uint8_t labelKind, const void* label, uint32_t labelLength,
                       const t_BadBlock* badBlocks, const OptFormat* options);

// What FormatNtfs refuses before it writes (geometry, options, label).
api::Result CheckNtfsFormatRequest(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                   uint64_t bytes, uint16_t sectorSize, uint32_t clusterSize,
                                   uint8_t labelKind, const void* label, uint32_t labelLength,
                                   const OptFormat* options);

// Whether a volume of `sectors` sectors can be NTFS, and its cluster sizes.
bool GetNtfsFormatParameters(const uint64_t& sectors, uint16_t sectorSize, api::IMessage* sink,
                             t_FormatParams* params);

// The smallest volume, in sectors, that holds the data clusters, files and
// directories beside the system files the formatter makes at that size.
api::Result GetNtfsMinSize(uint16_t sectorSize, uint32_t clusterSize, uint32_t dataClusters,
                           uint64_t files, uint64_t directories, uint64_t* sectors);

// The entry of the check dispatcher for NTFS.
api::Result CheckNtfs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                      api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                      api::IBaseLog* log, const OptCheck* options, CHKDSK_INFO* info);

// The second (default) NTFS defragmenter, in the form of the dispatcher's
// table: every fragmented attribute of every file, in the request's order,
// into one free run. `request`, `sink` and `report` may be null.
api::Result FullNtfsDefrag2(uint64_t type, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                            api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                            const VOZD_FS_DEFRAG* request, VOZD_DEFRAG_REPORT* report,
                            uint32_t reportSize, uint32_t* reportSizeOut,
                            VOZD_FILESYSTEM_STATISTICS* statistics);

}  // namespace VOZD
