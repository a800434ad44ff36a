// The per-type dispatchers: format, check, defragment, format parameters and
// minimum size. Each takes a file-system type bit (a mask for the check) and
// hands the work to that type's entries in one table; a driver fills its row
// when it gains the entry point, a null entry answers kErrNotSupported.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/restart_saver.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "vozd/src/defrag_report.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"

namespace VOZD {

using api::Result;

// The entries of one type. The type bit comes first wherever a driver
// serves several types (FAT12/16/32, ext); a driver whose own entry lacks
// it adapts in its row.
struct FsDispatchRow {
    bool (*getFormatParameters)(uint64_t type, uint64_t sectors, uint16_t sectorSize,
                                const OptFormat* options, api::IMessage* sink,
                                t_FormatParams* params);
    Result (*format)(uint64_t type, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                     api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                     api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize,
                     uint8_t labelKind, const void* label, uint32_t labelLength,
                     const t_BadBlock* badBlocks, const OptFormat* options);
    Result (*check)(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                    api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                    api::IBaseLog* log, const OptCheck* options, CHKDSK_INFO* info);
    Result (*minSize)(uint64_t type, uint16_t sectorSize, uint32_t clusterSize,
                      uint64_t usedClusters, uint64_t files, uint64_t directories,
                      uint64_t* minSize);
    // `defragAlt`, when present, runs instead of `defrag` unless the request
    // sets kDefragUseFirst (NTFS); otherwise `defrag` always runs.
    using DefragFn = Result (*)(uint64_t type, api::IBaseMemoryManager* mm,
                                api::IDeviceRWBlock* device, api::IBaseStringManager* sm,
                                api::ITime* time, api::IMessage* sink,
                                const VOZD_FS_DEFRAG* request, VOZD_DEFRAG_REPORT* report,
                                uint32_t reportSize, uint32_t* reportSizeOut,
                                VOZD_FILESYSTEM_STATISTICS* statistics);
    DefragFn defrag;
    DefragFn defragAlt;
    // Marks the clusters of the volume that hold metadata: a bitmap of
    // `*bits` bits from `mm` (bit i of byte i / 8, least significant first),
    // clusters of 2^`*clusterPower` bytes; `count` is the driver's own.
    // The device keeps every write in memory, so a driver may replay a
    // journal while it looks. Non-zero: not this file system.
    using MetaBitmapFn = Result (*)(uint64_t type, api::IBaseMemoryManager* mm,
                                    api::IDeviceRWBlock* device, api::IMessage* sink,
                                    uint32_t flags, uint8_t** bitmap, uint64_t* bits,
                                    uint32_t* clusterPower, uint64_t* count);
    MetaBitmapFn metaBitmap = nullptr;
    // Refuses a request the formatter would refuse, before the device is
    // verified, trimmed or written: a refusal writes nothing.
    using PreflightFn = Result (*)(uint64_t type, api::IBaseMemoryManager* mm,
                                   api::IBaseStringManager* sm, uint64_t bytes, uint16_t sectorSize,
                                   uint32_t clusterSize, uint8_t labelKind, const void* label,
                                   uint32_t labelLength, const OptFormat* options);
    PreflightFn preflight = nullptr;
    // Finishes a change of the volume a cut stopped inside (a
    // defragmentation move) from the record the restart saver holds;
    // kErrNoRestartRecord when it holds none.
    using FinishRestartFn = Result (*)(api::IRestartSaver* saver, api::IDeviceRWBlock* device,
                                       api::IBaseLog* log);
    FinishRestartFn finishRestart = nullptr;
};

// The row of a type bit (all null for a bit without one), and the hook for
// tests and test drivers: puts a row on a bit of the table and returns the
// previous row. Bits outside the table are left alone (an all-null row).
FsDispatchRow GetFsDispatchRow(uint64_t bit);
FsDispatchRow SetFsDispatchRow(uint64_t bit, const FsDispatchRow& row);

// The name of a formattable type ("NTFS", "LSWAP", ...), null for others.
const char* GetFormatTypeName(uint64_t type);

// True when the type's driver produced parameters; the allowed-sizes mask is
// built from the size range when the driver left it empty.
bool GetFsFormatParameters(uint64_t type, uint64_t sectors, uint16_t sectorSize,
                           const OptFormat* options, api::IMessage* sink, t_FormatParams* params);

// Unknown types, missing parameters and unusable cluster sizes are refused
// before the device is verified, trimmed or written.
Result FormatFs(uint64_t type, api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                api::IDeviceRWBlock* device, api::ITime* time, api::IMessage* sink, api::ILog* log,
                bool quick, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                const void* label, uint32_t labelLength, const OptFormat* options,
                const char* volumeName);

// Tries the checkers of the mask in ascending bit order and prints the
// summary. A check that left errors unfixed (status kCheckErrorsLeft)
// answers kErrInconsistent even when its checker returned 0, so that no
// caller goes on over a damaged volume. `info` may be null.
Result CheckFs(uint64_t mask, api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
               api::IDeviceRWBlock* device, api::ITime* time, api::IMessage* sink, api::ILog* log,
               const OptCheck* options, const char* volumeName, CHKDSK_INFO* info);

// What a check left, in the words of fsck's exit status.
inline constexpr int kCheckExitClean = 0;       // nothing found
inline constexpr int kCheckExitRepaired = 1;    // errors found, all repaired
inline constexpr int kCheckExitErrorsLeft = 4;  // errors found and left
inline constexpr int kCheckExitNotRun = 8;      // the check could not run to its end

// CheckFs's answer and summary as one of the four. Minor errors and
// unreadable records are errors left; a volume found clean whose journal a
// read-only check did not replay is clean; a version or feature the checker
// does not support, or a status no checker gives, is a check that did not run.
int CheckExitStatus(Result result, const CHKDSK_INFO& info);

Result DefragFs(uint64_t type, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                const VOZD_FS_DEFRAG* request, VOZD_DEFRAG_REPORT* report, uint32_t reportSize,
                uint32_t* reportSizeOut, VOZD_FILESYSTEM_STATISTICS* statistics);

// A defragmentation the device's power went out in: the record its
// restart saver holds is finished (FsDispatchRow::finishRestart).
// kErrNotSupported for a type without one, kErrNoRestartRecord when the
// saver holds no record of the volume's.
Result FinishFsRestart(uint64_t type, api::IRestartSaver* saver, api::IDeviceRWBlock* device,
                       api::IBaseLog* log);

// Smallest size in sectors of a new volume holding that much.
Result GetFsMinSize(uint64_t type, uint16_t sectorSize, uint32_t clusterSize, uint64_t usedClusters,
                    uint64_t files, uint64_t directories, uint64_t* minSize);

// The object's UTF-8 path (see CFSObject::GetFullName); 0 for a null object.
uint64_t GetFullName(const CFSObject* object, api::IBaseStringManager* sm, char* buffer,
                     uint64_t size);

// The LZNT1 codec under the names the NTFS driver uses.
int32_t NtfsCompressBuffer(api::IBaseMemoryManager* mm, uint32_t engineType, const uint8_t* src,
                           uint32_t srcLen, uint8_t* dst, uint32_t dstCap, uint32_t* produced,
                           void* workSpace);
int32_t NtfsDeCompressBuffer(api::IBaseMemoryManager* mm, uint8_t* dst, uint32_t dstCap,
                             const uint8_t* src, uint32_t srcLen, uint32_t* produced);
int32_t NtfsGetCompressionWorkSpaceSize(uint32_t engineType, uint32_t* size);

}  // namespace VOZD
