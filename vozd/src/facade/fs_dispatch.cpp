/*
 * Routes format, check, defragment, minimum-size and restart requests to the right file system
 * driver through a table of function pointers keyed by a type bit. Small adapters bring drivers
 * with other signatures to the table's common shape, mostly by dropping the type bit or widening a
 * counter. The public functions look up a row, refuse when the entry they need is null, and pass
 * their arguments on. FormatFs and CheckFs add shared steps around the driver: parameter checks,
 * progress bar, log channel, summary and flush. The table is writable and shared, so
 * SetFsDispatchRow affects every later call and should not run beside other dispatches.
 */
#include "vozd/src/facade/fs_dispatch.h"

#include <cstring>

#include "vozd/src/apfs/apfs_fs.h"
#include "vozd/src/exfat/exfat.h"
#include "vozd/src/ext2fs/extfschk.h"
#include "vozd/src/ext2fs/mkextfs.h"
#include "vozd/src/extfs2/extfs2.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/fat_journal.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/lznt1.h"
#include "vozd/src/ntfs/ntdefrag.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_format.h"
#include "vozd/src/unixfs/lswap.h"

namespace VOZD {

namespace {

// Goes into the log as the origin of each error, next to the line number LogErr is given.
constexpr const char kSource[] = "voz/vozd/src/fs_dispatch";

// Hands the code back so that a caller can log and return in one statement. A null log is
// accepted, which lets callers use it before they have checked anything.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// The swap area's own entries lack the type bit.
bool LSwapParameters(uint64_t, uint64_t sectors, uint16_t sectorSize, const OptFormat* options,
                     api::IMessage* sink, t_FormatParams* params) {
    // The type is dropped, but the options are passed on, unlike in the HFS+ and NTFS adapters.
    return GetLSwapFormatParameters(sectors, sectorSize, options, sink, params);
}

Result LSwapFormat(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                   api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                   api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                   const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                   const OptFormat* options) {
    return FormatLSwapfs(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelKind, label,
                         labelLength, badBlocks, options);
}

// The HFS+ entries lack the type bit, and its parameters need no options.
bool HfsParameters(uint64_t, uint64_t sectors, uint16_t sectorSize, const OptFormat*,
                   api::IMessage* sink, t_FormatParams* params) {
    return GetHfsFormatParameters(sectors, sectorSize, sink, params);
}

Result HfsFormat(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                 api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                 api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                 const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                 const OptFormat* options) {
    return FormatHfs(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelKind, label,
                     labelLength, badBlocks, options);
}

Result HfsMetaBitmap(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                     api::IMessage* sink, uint32_t flags, uint8_t** bitmap, uint64_t* bits,
                     uint32_t* clusterPower, uint64_t* count) {
    // The driver counts in 32 bits while the table's slot has 64. Counting into a local and then
    // assigning fills the whole slot; handing over the caller's pointer would leave its upper half
    // unset.
    uint32_t damaged = 0;
    const Result r =
        HfsGetVolumeMetaBitmap(mm, device, sink, flags, bitmap, bits, clusterPower, &damaged);
    *count = damaged;
    return r;
}

// Receives the sector and cluster size already settled by FormatFs, never the 0 that asks for a
// default, and runs before the device is touched.
Result HfsPreflight(uint64_t, api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                    uint64_t bytes, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                    const void* label, uint32_t labelLength, const OptFormat* options) {
    return CheckHfsFormatRequest(mm, sm, bytes, sectorSize, clusterSize, labelKind, label,
                                 labelLength, options);
}

// The NTFS entries lack the type bit.
bool NtfsParameters(uint64_t, uint64_t sectors, uint16_t sectorSize, const OptFormat*,
                    api::IMessage* sink, t_FormatParams* params) {
    return GetNtfsFormatParameters(sectors, sectorSize, sink, params);
}

Result NtfsFormat(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                  api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                  api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                  const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                  const OptFormat* options) {
    return FormatNtfs(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelKind, label,
                      labelLength, badBlocks, options);
}

// Data clusters above 2^32 - 1 fit no NTFS volume.
Result NtfsMinSize(uint64_t, uint16_t sectorSize, uint32_t clusterSize, uint64_t usedClusters,
                   uint64_t files, uint64_t directories, uint64_t* minSize) {
    // Must come before the narrowing below: 0x100000001 clusters would turn into 1 and yield a far
    // too small minimum. 0xFFFFFFFF itself still passes.
    if (usedClusters > 0xFFFFFFFFu) {
        return api::kErrInvalid;
    }
    return GetNtfsMinSize(sectorSize, clusterSize, uint32_t(usedClusters), files, directories,
                          minSize);
}

Result NtfsPreflight(uint64_t, api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                     uint64_t bytes, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                     const void* label, uint32_t labelLength, const OptFormat* options) {
    return CheckNtfsFormatRequest(mm, sm, bytes, sectorSize, clusterSize, labelKind, label,
                                  labelLength, options);
}

// The NTFS metadata map counts its errors in 32 bits.
Result NtfsMetaBitmap(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                      api::IMessage* sink, uint32_t flags, uint8_t** bitmap, uint64_t* bits,
                      uint32_t* clusterPower, uint64_t* count) {
    // Starts at 0 and is copied out whatever the driver returns, so the caller's count is set on
    // failure as well.
    uint32_t errors = 0;
    const Result r =
        NtfsGetVolumeMetaBitmap(mm, device, sink, flags, bitmap, bits, clusterPower, &errors);
    *count = errors;
    return r;
}

// The first NTFS defragmenter serves one file system: no type to pass.
Result NtfsDefragFirst(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                       api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                       const VOZD_FS_DEFRAG* request, VOZD_DEFRAG_REPORT* report,
                       uint32_t reportSize, uint32_t* reportSizeOut,
                       VOZD_FILESYSTEM_STATISTICS* statistics) {
    return FullNtfsDefrag(mm, device, sm, time, sink, request, report, reportSize, reportSizeOut,
                          statistics);
}

// The exFAT entries lack the type bit.
bool ExFatParameters(uint64_t, uint64_t sectors, uint16_t sectorSize, const OptFormat* options,
                     api::IMessage* sink, t_FormatParams* params) {
    return GetExFatFormatParameters(sectors, sectorSize, options, sink, params);
}

Result ExFatFormat(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                   api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                   api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                   const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                   const OptFormat* options) {
    return FormatExFat(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelKind, label,
                       labelLength, badBlocks, options);
}

Result ExFatMinSize(uint64_t, uint16_t sectorSize, uint32_t clusterSize, uint64_t usedClusters,
                    uint64_t files, uint64_t directories, uint64_t* minSize) {
    return GetExFatMinSize(sectorSize, clusterSize, usedClusters, files, directories, minSize);
}

Result ExFatPreflight(uint64_t, api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                      uint64_t bytes, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                      const void* label, uint32_t labelLength, const OptFormat* options) {
    return CheckExFatFormatRequest(mm, sm, bytes, sectorSize, clusterSize, labelKind, label,
                                   labelLength, options);
}

// The exFAT metadata map takes no flags.
Result ExFatMetaBitmap(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                       api::IMessage* sink, uint32_t, uint8_t** bitmap, uint64_t* bits,
                       uint32_t* clusterPower, uint64_t* count) {
    return ExFatGetVolumeMetaBitmap(mm, device, sink, bitmap, bits, clusterPower, count);
}

// APFS: the space manager's used blocks, counted in 64 bits.
Result ApfsMetaBitmap(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                      api::IMessage* sink, uint32_t, uint8_t** bitmap, uint64_t* bits,
                      uint32_t* clusterPower, uint64_t* count) {
    return ApfsGetVolumeMetaBitmap(mm, device, sink, bitmap, bits, clusterPower, count);
}

// ext2/3/4: the formatter reads its feature set from the options.
bool ExtParameters(uint64_t type, uint64_t sectors, uint16_t sectorSize, const OptFormat*,
                   api::IMessage* sink, t_FormatParams* params) {
    // The type bit is passed on here, since this driver's entry takes it; the options are what
    // gets dropped.
    return ExtFS::GetExtfsFormatParameters(type, sectors, sectorSize, sink, params);
}

// The own ext driver builds the metadata map; its errors count in 32 bits.
Result ExtMetaBitmap(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                     api::IMessage* sink, uint32_t, uint8_t** bitmap, uint64_t* bits,
                     uint32_t* clusterPower, uint64_t* count) {
    uint32_t errors = 0;
    const Result r = ExtGetVolumeMetaBitmap(mm, device, sink, bitmap, bits, clusterPower, &errors);
    *count = errors;
    return r;
}

Result ExtPreflight(uint64_t, api::IBaseMemoryManager*, api::IBaseStringManager*, uint64_t bytes,
                    uint16_t, uint32_t clusterSize, uint8_t, const void*, uint32_t,
                    const OptFormat* options) {
    // Only the volume size, cluster size and options are examined. The label and the sector size
    // do not reach this check, so nothing about them can be refused at this stage.
    return ExtFS::CheckExtfsFormatRequest(bytes, clusterSize, options);
}

// One file system in the table. Entries are filled by position: parameters, format, check, minimum
// size, defragmenter, alternative defragmenter, metadata map, preflight, finish restart. Entries
// left off the end are null, as the last two are for LSWAP. A null entry means the operation is
// not offered, and a null name makes FormatFs treat the type as unknown.
struct TypeRow {
    uint64_t bit;
    const char* name;  // for the format messages
    FsDispatchRow entries;
};

// ReFS 1.x: the entries lack the type bit; the minimum size and the
// metadata map adapt their arguments.
bool Refs1Parameters(uint64_t, uint64_t sectors, uint16_t sectorSize, const OptFormat* options,
                     api::IMessage* sink, t_FormatParams* params) {
    return GetReFsFormatParameters(sectors, sectorSize, options, sink, params);
}

Result Refs1Format(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                   api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                   api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                   const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                   const OptFormat* options) {
    return FormatReFs(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelKind, label,
                      labelLength, badBlocks, options);
}

// In sectors. A volume holding anything cannot be made smaller (no resize):
// used clusters or files are not supported.
Result Refs1MinSize(uint64_t, uint16_t sectorSize, uint32_t clusterSize, uint64_t usedClusters,
                    uint64_t files, uint64_t directories, uint64_t* minSize) {
    return GetReFsMinSize(sectorSize, clusterSize, usedClusters, files, directories, minSize);
}

// What the formatter would refuse is refused before the device is verified
// or trimmed; the label must convert.
Result Refs1Preflight(uint64_t, api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                      uint64_t bytes, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                      const void* label, uint32_t labelLength, const OptFormat* options) {
    return CheckReFsFormatRequest(mm, sm, bytes, sectorSize, clusterSize, labelKind, label,
                                  labelLength, options, nullptr);
}

Result Refs1MetaBitmap(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                       api::IMessage* sink, uint32_t, uint8_t** bitmap, uint64_t* bits,
                       uint32_t* clusterPower, uint64_t* count) {
    return RefsGetVolumeMetaBitmap(mm, device, sink, bitmap, bits, clusterPower, count);
}

// ReFS 3.x: the same adaptations.
bool Refs3Parameters(uint64_t, uint64_t sectors, uint16_t sectorSize, const OptFormat* options,
                     api::IMessage* sink, t_FormatParams* params) {
    return GetReFs3FormatParameters(sectors, sectorSize, options, sink, params);
}

Result Refs3Format(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                   api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                   api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                   const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                   const OptFormat* options) {
    return FormatReFs3(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelKind, label,
                       labelLength, badBlocks, options);
}

Result Refs3MinSize(uint64_t, uint16_t sectorSize, uint32_t clusterSize, uint64_t usedClusters,
                    uint64_t files, uint64_t directories, uint64_t* minSize) {
    return GetReFs3MinSize(sectorSize, clusterSize, usedClusters, files, directories, minSize);
}

Result Refs3Preflight(uint64_t, api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                      uint64_t bytes, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                      const void* label, uint32_t labelLength, const OptFormat* options) {
    return CheckReFs3FormatRequest(mm, sm, bytes, sectorSize, clusterSize, labelKind, label,
                                   labelLength, options, nullptr);
}

Result Refs3MetaBitmap(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                       api::IMessage* sink, uint32_t, uint8_t** bitmap, uint64_t* bits,
                       uint32_t* clusterPower, uint64_t* count) {
    // Takes no flags, so whatever the caller put there has no effect for this type.
    return Refs3GetVolumeMetaBitmap(mm, device, sink, bitmap, bits, clusterPower, count);
}

// The types that can be formatted; the drivers fill their entries.
TypeRow g_rows[] = {
    {0x2,
     "NTFS",
     {NtfsParameters, NtfsFormat, CheckNtfs, NtfsMinSize, NtfsDefragFirst, FullNtfsDefrag2,
      NtfsMetaBitmap, NtfsPreflight}},
    {0x4,
     "FAT16",
     {FatFormatParametersEntry, FatFormatEntry, CheckFat, GetFatMinSize, FullFatDefrag, nullptr,
      nullptr, nullptr, FatRestartResize}},
    {0x8,
     "FAT32",
     {FatFormatParametersEntry, FatFormatEntry, CheckFat, GetFatMinSize, FullFatDefrag, nullptr,
      FatGetVolumeMetaBitmap, nullptr, FatRestartResize}},
    {0x10,
     "EXFAT",
     {ExFatParameters, ExFatFormat, CheckExFat, ExFatMinSize, nullptr, nullptr, ExFatMetaBitmap,
      ExFatPreflight}},
    {0x20,
     "HFS+",
     {HfsParameters, HfsFormat, CheckHfs, nullptr, nullptr, nullptr, HfsMetaBitmap, HfsPreflight}},
    {0x40,
     "EXT2",
     {ExtParameters, ExtFS::FormatExtfs, ExtFS::CheckExt, nullptr, nullptr, nullptr, ExtMetaBitmap,
      ExtPreflight}},
    {kLSwapTypeBit,
     "LSWAP",
     {LSwapParameters, LSwapFormat, CheckLSwap, nullptr, nullptr, nullptr, nullptr}},
    {0x200,
     "FAT12",
     {nullptr, nullptr, CheckFat, nullptr, FullFatDefrag, nullptr, nullptr, nullptr,
      FatRestartResize}},
    {0x1000,
     "REFS3",
     {Refs3Parameters, Refs3Format, CheckRefs3, Refs3MinSize, nullptr, nullptr, Refs3MetaBitmap,
      Refs3Preflight}},
    {0x4000,
     "REFS1",
     {Refs1Parameters, Refs1Format, CheckRefs, Refs1MinSize, nullptr, nullptr, Refs1MetaBitmap,
      Refs1Preflight}},
    // Not formattable: only its metadata picture is dispatched.
    {0x10000,
     nullptr,
     {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ApfsMetaBitmap, nullptr}},
};

// Compares for equality, so the argument must be a single type bit: 0x6 finds neither the 0x2 nor
// the 0x4 row. The pointer leads into the live table, which is how SetFsDispatchRow changes it.
TypeRow* FindRow(uint64_t bit) {
    for (TypeRow& row : g_rows) {
        if (row.bit == bit) {
            return &row;
        }
    }
    return nullptr;
}

// Subtracting 1 flips the lowest set bit and everything below it, so the AND is 0 only when there
// was a single bit: 4096 & 4095 is 0, while 4608 & 4607 is 4096. Zero needs its own test because
// it would pass the AND.
bool IsPowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// log2 of a power of two from 1 to 32768, else 9.
uint32_t SectorShift(uint32_t sectorSize) {
    // Anything unusable, 0 included, is counted in 512-byte units instead of failing: 520 gives 9.
    if (!IsPowerOfTwo(sectorSize) || sectorSize > 32768) {
        return 9;
    }
    uint32_t shift = 0;
    // Ends because the size is known to be a power of two no larger than 32768; 4096 gives 12 and
    // the largest gives 15.
    while ((1u << shift) != sectorSize) {
        ++shift;
    }
    return shift;
}

// An amount for the summary: whole gigabytes and hundredths, true when at
// least one whole gigabyte.
bool Gb(uint64_t bytes, uint32_t* whole, uint32_t* hundredths) {
    const uint64_t gb = FormatSizeGb(bytes, hundredths);
    *whole = uint32_t(gb);
    return gb != 0;
}

// Rounds to the nearest KB with an exact half going down: 1536 bytes give 1, 1537 give 2. Used for
// amounts below a gigabyte, which fit 32 bits easily.
uint32_t Kb(uint64_t bytes) {
    return uint32_t((bytes + 511) / 1024);
}

// One summary line: the GB form for a gigabyte or more, else the KB form.
void PutAmount(api::IMessage* sink, uint64_t bytes, const char* gbFormat, const char* kbFormat) {
    uint32_t whole = 0;
    uint32_t hundredths = 0;
    if (Gb(bytes, &whole, &hundredths)) {
        sink->PutMessage(api::kMsgInfo, gbFormat, whole, hundredths);
    } else {
        sink->PutMessage(api::kMsgInfo, kbFormat, Kb(bytes));
    }
}

// The count follows the size in both forms, so the GB format must take three numbers and the KB
// format two, in that order.
void PutAmount(api::IMessage* sink, uint64_t bytes, uint32_t count, const char* gbFormat,
               const char* kbFormat) {
    uint32_t whole = 0;
    uint32_t hundredths = 0;
    if (Gb(bytes, &whole, &hundredths)) {
        sink->PutMessage(api::kMsgInfo, gbFormat, whole, hundredths, count);
    } else {
        sink->PutMessage(api::kMsgInfo, kbFormat, Kb(bytes), count);
    }
}

// Turns the checker's record into the user's report. CheckFs calls it only when the checker
// returned success, so the counts have been through a completed check.
void PrintSummary(api::IMessage* sink, const CHKDSK_INFO& info, const OptCheck* options,
                  const char* volumeName) {
    // Kept in 64 bits so that the products with cluster counts do not wrap: 2097152 clusters of
    // 4096 bytes are already 8 GiB.
    const uint64_t bpc = info.BytesPerCluster;
    const char* name = volumeName != nullptr ? volumeName : "";
    PutAmount(sink, bpc * info.TotalClusters, "%7u.%02u GB total disk space.",
              "%10u KB total disk space.");
    PutAmount(sink, info.FileBytes, uint32_t(info.Files), "%7u.%02u GB in %u files.",
              "%10u KB in %u files.");
    PutAmount(sink, info.DirectoryBytes, uint32_t(info.Directories),
              "%7u.%02u GB in %u directories.", "%10u KB in %u directories.");
    // Bad blocks, system space and the journal get a line only when there is something to report,
    // whereas files and directories are listed even at zero.
    if (info.BadClusters != 0) {
        PutAmount(sink, bpc * info.BadClusters, uint32_t(info.BadFragments),
                  "%7u.%02u GB in bad blocks in %u fragments.",
                  "%10u KB in bad blocks in %u fragments.");
    }
    if (info.SystemBytes != 0) {
        PutAmount(sink, info.SystemBytes, "%7u.%02u GB in use by the system.",
                  "%10u KB in use by the system.");
    }
    // Not done through PutAmount because the smaller form is in MB here, not KB. Adding 0x7FFFF
    // rounds to the nearest MB, so 32 MiB prints as 32 and 1.75 MiB as 2.
    if (info.JournalBytes != 0) {
        uint32_t whole = 0;
        uint32_t hundredths = 0;
        if (Gb(info.JournalBytes, &whole, &hundredths)) {
            sink->PutMessage(api::kMsgInfo, "%7u.%02u GB occupied by the log/journal file.", whole,
                             hundredths);
        } else {
            sink->PutMessage(api::kMsgInfo, "%10u MB occupied by the log/journal file.",
                             uint32_t((info.JournalBytes + 0x7FFFF) / 0x100000));
        }
    }
    // Picks the largest unit that gives at least 1: 512 stays in bytes, 65536 prints as 64 KB, and
    // 1048576 is the first size shown in MB.
    if (bpc > 0xFFFFF) {
        sink->PutMessage(api::kMsgInfo, "%10u MB in each allocation unit.",
                         uint32_t(bpc / 0x100000));
    } else if (bpc > 1023) {
        sink->PutMessage(api::kMsgInfo, "%10u KB in each allocation unit.", uint32_t(bpc / 1024));
    } else {
        sink->PutMessage(api::kMsgInfo, "%10u bytes in each allocation unit.", uint32_t(bpc));
    }
    // These two lines use the GB form at any size, so a volume below a gigabyte shows 0 before the
    // point.
    uint32_t hundredths = 0;
    uint32_t whole = uint32_t(FormatSizeGb(bpc * info.TotalClusters, &hundredths));
    sink->PutMessage(api::kMsgInfo, "%10u total allocation units on volume (%u.%02u GB).",
                     uint32_t(info.TotalClusters), whole, hundredths);
    whole = uint32_t(FormatSizeGb(bpc * info.FreeClusters, &hundredths));
    sink->PutMessage(api::kMsgInfo, "%10u allocation units available on volume (%u.%02u GB).",
                     uint32_t(info.FreeClusters), whole, hundredths);
    // Missing options count as a read-only check, the same reading CheckFs gives them by passing a
    // zeroed record to the checker.
    const bool fix = options != nullptr && options->fix != 0;
    switch (info.Status) {
        case kCheckClean:
            if (fix) {
                sink->PutMessage(api::kMsgInfo, "The volume %s appears to be OK.\n", name);
            } else {
                sink->PutMessage(api::kMsgInfo, "No repairs were necessary for volume %s.\n", name);
            }
            break;
        case kCheckRepaired:
            sink->PutMessage(api::kMsgInfo, "The volume %s has been repaired successfully.\n",
                             name);
            break;
        case kCheckMinorErrors:
            sink->PutMessage(api::kMsgInfo, "The volume %s contains minor error(s).\n", name);
            break;
        // The text is all that differs between the two modes. CheckFs turns this status into
        // kErrInconsistent once the summary is out.
        case kCheckErrorsLeft:
            if (fix) {
                sink->PutMessage(api::kMsgInfo, "Errors were found but not fixed.\n");
            } else {
                sink->PutMessage(api::kMsgInfo,
                                 "Errors were found but not fixed 'cause read-only.\n");
            }
            break;
        case kCheckLogNotReplayed:
            sink->PutMessage(api::kMsgInfo,
                             "The volume %s appears to be OK but journal is not replayed 'cause "
                             "read-only.\n",
                             name);
            break;
        // The checker can return success with this status. CheckExitStatus then reports the check
        // as not run, since it says nothing about the volume's health.
        case kCheckUnsupportedFeatures:
            sink->PutMessage(api::kMsgInfo,
                             "File system has unsupported features and can not be checked.\n");
            break;
        default:
            sink->PutMessage(api::kMsgInfo, "Unknown exit status of CheckFs: 0x%x.\n", info.Status);
            break;
    }
}

// The channel of `bit` under `log`, or the log itself when none can be made.
api::IBaseLog* OpenChannel(api::ILog* log, uint64_t bit, api::ILog** channel) {
    *channel = nullptr;
    // With no log there is no channel either, and the driver is handed null.
    if (log == nullptr) {
        return nullptr;
    }
    api::ILog* opened = nullptr;
    // Both a zero code and a real pointer are required. Only a channel opened here is put in
    // `channel`, and the caller must release exactly that one; the returned pointer may be the
    // caller's own log.
    if (log->CreateLog(GetFsChannel(bit), &opened) == 0 && opened != nullptr) {
        *channel = opened;
        return opened;
    }
    return log;
}

}  // namespace

// Returns a copy, so editing it leaves the table alone. An unknown bit yields a row of empty
// entries, which looks the same as a type that offers nothing.
FsDispatchRow GetFsDispatchRow(uint64_t bit) {
    const TypeRow* row = FindRow(bit);
    return row != nullptr ? row->entries : FsDispatchRow{};
}

// Replaces every entry of an existing row and returns the former ones, so that the caller can put
// them back later. It adds no rows: an unknown bit changes nothing and returns an empty row.
FsDispatchRow SetFsDispatchRow(uint64_t bit, const FsDispatchRow& entries) {
    TypeRow* row = FindRow(bit);
    if (row == nullptr) {
        return FsDispatchRow{};
    }
    const FsDispatchRow old = row->entries;
    row->entries = entries;
    return old;
}

// Null has two meanings: no such type, or a type that has a row but no name, as with 0x10000.
const char* GetFormatTypeName(uint64_t type) {
    const TypeRow* row = FindRow(type);
    return row != nullptr ? row->name : nullptr;
}

// Answers which cluster sizes a volume of this size can take. After success allowedSizes is a mask
// in which each permitted size is its own bit, either from the driver or built here from the
// range.
bool GetFsFormatParameters(uint64_t type, uint64_t sectors, uint16_t sectorSize,
                           const OptFormat* options, api::IMessage* sink, t_FormatParams* params) {
    if (params == nullptr) {
        return false;
    }
    // Cleared before the driver runs, so that a 0 found afterwards reliably means the driver gave
    // no mask of its own.
    params->allowedSizes = 0;
    const TypeRow* row = FindRow(type);
    if (row == nullptr || row->entries.getFormatParameters == nullptr) {
        return false;
    }
    if (!row->entries.getFormatParameters(type, sectors, sectorSize, options, sink, params)) {
        return false;
    }
    if (params->allowedSizes != 0) {
        return true;
    }
    // Every power of two from the smallest size up to the largest; the
    // doubling ends at the top bit, so a largest size near 4 GiB terminates.
    uint64_t size = IsPowerOfTwo(params->minClusterSize) ? params->minClusterSize : 512;
    // The size doubles as its bit in the mask: a range from 4096 to 65536 sets 0x1000 through
    // 0x10000, together 0x1F000. A smallest size that is no power of two makes the walk start at
    // 512.
    for (; size <= params->maxClusterSize && size <= 0x80000000u; size <<= 1) {
        params->allowedSizes |= uint32_t(size);
    }
    return true;
}

// Everything that can be refused without touching the device is refused first, each time with a
// logged code. Only then come the surface check, the discard and the driver's format, in that
// order, because the last two destroy what is on the volume.
Result FormatFs(uint64_t type, api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                api::IDeviceRWBlock* device, api::ITime* time, api::IMessage* sink, api::ILog* log,
                bool quick, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                const void* label, uint32_t labelLength, const OptFormat* options,
                const char* volumeName) {
    if (mm == nullptr || sm == nullptr || device == nullptr || time == nullptr) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    // The steps below send messages without testing for null, so a missing sink is replaced by a
    // silent one that lives as long as this call.
    CEmptyMessage empty;
    if (sink == nullptr) {
        sink = &empty;
    }
    // Zero asks for the device's own sector size. That must fit 16 bits, the width the format
    // entries take.
    if (sectorSize == 0) {
        const uint32_t own = device->GetSectorSize();
        if (own == 0 || own > 0xFFFF) {
            // A sector size the formatters cannot be told.
            return LogErr(log, api::kErrInvalid, __LINE__);
        }
        sectorSize = uint16_t(own);
    }
    const uint64_t bytes = device->GetNumberOfBytes();
    // 1 GiB in 4096-byte sectors gives 262144. A remainder smaller than a sector is dropped, and a
    // size that is no power of two is counted in 512-byte units.
    const uint64_t sectors = bytes >> SectorShift(sectorSize);

    const TypeRow* row = FindRow(type);
    // A row without a name counts as unknown too, which also guarantees that the messages further
    // down have a name to print.
    if (row == nullptr || row->name == nullptr) {
        sink->PutMessage(api::kMsgInfo, "Unknown file system type 0x%x.", uint32_t(type));
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    if (row->entries.format == nullptr) {
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    uint32_t hundredths = 0;
    const uint32_t gb = uint32_t(FormatSizeGb(bytes, &hundredths));
    t_FormatParams params = {};
    if (!GetFsFormatParameters(type, sectors, sectorSize, options, sink, &params)) {
        sink->PutMessage(api::kMsgInfo, "Impossible to format %s volume of size %u.%02u GB.",
                         row->name, gb, hundredths);
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    // The driver's default goes through the same checks as a requested size.
    if (clusterSize == 0) {
        clusterSize = params.defaultClusterSize;
    }
    // Beyond the range, a size the format cannot hold (not one of the allowed
    // powers of two) is refused the same way.
    if (clusterSize < params.minClusterSize || clusterSize > params.maxClusterSize ||
        (params.allowedSizes & clusterSize) == 0 || !IsPowerOfTwo(clusterSize)) {
        // The power-of-two test is needed beside the mask test. With 0x1F000 allowed, 0x3000
        // shares two bits with the mask and lies within the range, yet it is no valid cluster
        // size.
        sink->PutMessage(api::kMsgInfo, "The required cluster 0x%x. Must be [0x%x - 0x%x].",
                         clusterSize, params.minClusterSize, params.maxClusterSize);
        sink->PutMessage(api::kMsgInfo, "Impossible to format %s volume of size %u.%02u GB.",
                         row->name, gb, hundredths);
        return LogErr(log, api::kErrInvalid, __LINE__);
    }

    // The last point at which a refusal leaves the old contents in place. Types without this entry
    // go straight on, and their formatter has to refuse by itself.
    if (row->entries.preflight != nullptr) {
        const Result refused = row->entries.preflight(type, mm, sm, bytes, sectorSize, clusterSize,
                                                      labelKind, label, labelLength, options);
        if (refused != api::kOk) {
            return LogErr(log, refused, __LINE__);
        }
    }

    const char* name = volumeName != nullptr ? volumeName : "";
    // Opened after the last early return, so that every path from here on reaches the matching
    // CloseBar.
    sink->OpenBar("%s", "");
    t_BadBlock* badBlocks = nullptr;
    api::ILog* channel = nullptr;
    Result result = api::kOk;
    // A quick format skips the surface check, so the formatter then gets a null bad-block list.
    if (!quick) {
        result = VerifyBytes(0, bytes, device, mm, sink, name, &badBlocks);
    }
    if (result == api::kOk) {
        // Only a cancel stops the format. Any other failure to discard is passed over, as the
        // volume can be written without it.
        if (DiscardRange(0, bytes, device, sink, name) == api::kErrCancelled) {
            result = api::kErrCancelled;
        }
    }
    if (result == api::kOk) {
        // Opened only when the driver is about to run; after a cancel or a failed surface check
        // `channel` stays null and there is nothing to release.
        api::IBaseLog* driverLog = OpenChannel(log, type, &channel);
        sink->PutMessage(0, "Formatting Volume %s...", name);
        result =
            row->entries.format(type, mm, device, sm, time, sink, driverLog, sectorSize,
                                clusterSize, labelKind, label, labelLength, badBlocks, options);
    }
    // Runs on success, failure and cancel alike. The bad-block list belongs to this function and
    // may be freed only now that the formatter has finished with it.
    sink->CloseBar();
    mm->Free(badBlocks);
    if (channel != nullptr) {
        channel->Release();
    }
    device->Flush(0);
    return result;
}

// Takes a mask of candidate types and lets their checkers try the volume one by one. The outcome
// is the returned code together with the status in `info`; CheckExitStatus combines the two into
// an exit code.
Result CheckFs(uint64_t mask, api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
               api::IDeviceRWBlock* device, api::ITime* time, api::IMessage* sink, api::ILog* log,
               const OptCheck* options, const char* volumeName, CHKDSK_INFO* info) {
    if (device == nullptr) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    CEmptyMessage empty;
    if (sink == nullptr) {
        sink = &empty;
    }
    // The checkers want both records; absent ones are replaced by blanks.
    CHKDSK_INFO localInfo = {};
    // The record is needed even when the caller does not want it, because the summary and the
    // status test below read it.
    if (info == nullptr) {
        info = &localInfo;
    }
    const OptCheck noOptions = {};
    const OptCheck* checkerOptions = options != nullptr ? options : &noOptions;

    sink->OpenBar("Checking Volume %s...", volumeName != nullptr ? volumeName : " ");
    // What the caller gets when no checker runs at all, for example with an empty mask.
    Result result = api::kErrNotSupported;
    // Goes from the lowest bit up, so the bit values set the order of attempts: mask 0x6 tries
    // NTFS first and FAT16 only if NTFS does not recognise the volume.
    for (uint32_t i = 0; i < 64; ++i) {
        const uint64_t bit = uint64_t{1} << i;
        if ((mask & bit) == 0) {
            continue;
        }
        const TypeRow* row = FindRow(bit);
        // A type without a checker ends the search and the last result stands. Mask 0x10000 alone
        // gives kErrNotSupported; after an NTFS attempt that failed to recognise the volume,
        // kErrNotRecognised is kept.
        if (row == nullptr || row->entries.check == nullptr) {
            break;
        }
        api::ILog* channel = nullptr;
        api::IBaseLog* driverLog = OpenChannel(log, mask, &channel);
        result = row->entries.check(mm, device, sm, time, sink, driverLog, checkerOptions, info);
        if (channel != nullptr) {
            channel->Release();
        }
        // Only "not recognised" moves on to the next type. Success or any other error comes from a
        // checker that took the volume for its own, so it is final.
        if (result != api::kErrNotRecognised) {
            break;
        }
    }
    // Other results print no summary, since the record may then be only partly filled.
    if (result == api::kOk) {
        PrintSummary(sink, *info, options, volumeName);
        if (info->Status == kCheckErrorsLeft) {
            // The damage is still there: a caller looking only at the code
            // must not go on (resize, copy) as over a sound volume.
            result = LogErr(log, api::kErrInconsistent, __LINE__);
        }
    }
    // Also reached after a failed check, because a checker in repair mode may have written before
    // it stopped.
    sink->CloseBar();
    device->Flush(0);
    return result;
}

// Expects the code and the record of the same CheckFs call. The code is judged first, and the
// status counts only when the code is kOk.
int CheckExitStatus(Result result, const CHKDSK_INFO& info) {
    // A checker that stopped on the damage it found has still found errors.
    if (result == api::kErrInconsistent) {
        return kCheckExitErrorsLeft;
    }
    // Has to follow the kErrInconsistent test, which would otherwise be swallowed here and
    // reported as a check that never ran.
    if (result != api::kOk) {
        return kCheckExitNotRun;
    }
    switch (info.Status) {
        // A journal that was not replayed still counts as clean, as the check itself found no
        // damage.
        case kCheckClean:
        case kCheckLogNotReplayed:
            return kCheckExitClean;
        case kCheckRepaired:
            return kCheckExitRepaired;
        // Minor errors arrive with kOk from CheckFs, so it is this case that keeps them from
        // passing as clean.
        case kCheckErrorsLeft:
        case kCheckMinorErrors:
        case kCheckBadRecords:
            return kCheckExitErrorsLeft;
        // Covers unsupported features and any status not listed: without a verdict, the volume
        // must not be called clean.
        default:
            return kCheckExitNotRun;
    }
}

// Only the three FAT rows have this entry, so other types give kErrNotSupported. The log may be
// null as far as this function is concerned: it is passed on without being used here.
Result FinishFsRestart(uint64_t type, api::IRestartSaver* saver, api::IDeviceRWBlock* device,
                       api::IBaseLog* log) {
    if (saver == nullptr || device == nullptr) {
        return api::kErrInvalid;
    }
    const TypeRow* row = FindRow(type);
    if (row == nullptr || row->entries.finishRestart == nullptr) {
        return api::kErrNotSupported;
    }
    return row->entries.finishRestart(saver, device, log);
}

Result DefragFs(uint64_t type, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                const VOZD_FS_DEFRAG* request, VOZD_DEFRAG_REPORT* report, uint32_t reportSize,
                uint32_t* reportSizeOut, VOZD_FILESYSTEM_STATISTICS* statistics) {
    if (device == nullptr) {
        return api::kErrInvalid;
    }
    const TypeRow* row = FindRow(type);
    // The first defragmenter is the one that must exist; a row with only the alternative filled is
    // refused.
    if (row == nullptr || row->entries.defrag == nullptr) {
        return api::kErrNotSupported;
    }
    FsDispatchRow::DefragFn run = row->entries.defrag;
    // The alternative wins unless the request asks for the first. On NTFS a null request runs
    // FullNtfsDefrag2, while kDefragUseFirst selects NtfsDefragFirst. FAT rows have no
    // alternative, so the flag changes nothing there.
    if (row->entries.defragAlt != nullptr &&
        (request == nullptr || (request->flags & kDefragUseFirst) == 0)) {
        run = row->entries.defragAlt;
    }
    // The defragmenters send their requests to the sink: they get a silent
    // one rather than none.
    CEmptyMessage empty;
    api::IMessage* target = sink != nullptr ? sink : &empty;
    // The bar is opened and closed only on the caller's own sink; both tests look at `sink`, not
    // at `target`, so the two calls stay paired.
    if (sink != nullptr) {
        sink->OpenBar("Defragging Volume...");
    }
    const Result result = run(type, mm, device, sm, time, target, request, report, reportSize,
                              reportSizeOut, statistics);
    if (sink != nullptr) {
        sink->CloseBar();
    }
    return result;
}

Result GetFsMinSize(uint64_t type, uint16_t sectorSize, uint32_t clusterSize, uint64_t usedClusters,
                    uint64_t files, uint64_t directories, uint64_t* minSize) {
    // The type is judged before the pointer: an unsupported type with a null `minSize` gives
    // kErrNotSupported, not kErrInvalid. HFS+, EXT2 and LSWAP have no such entry.
    const TypeRow* row = FindRow(type);
    if (row == nullptr || row->entries.minSize == nullptr) {
        return api::kErrNotSupported;
    }
    if (minSize == nullptr) {
        return api::kErrInvalid;
    }
    return row->entries.minSize(type, sectorSize, clusterSize, usedClusters, files, directories,
                                minSize);
}

uint64_t GetFullName(const CFSObject* object, api::IBaseStringManager* sm, char* buffer,
                     uint64_t size) {
    // A null object gives length 0 and leaves the buffer as it was, so the caller must not read
    // the buffer in that case.
    return object != nullptr ? object->GetFullName(sm, buffer, size) : 0;
}

int32_t NtfsCompressBuffer(api::IBaseMemoryManager* mm, uint32_t engineType, const uint8_t* src,
                           uint32_t srcLen, uint8_t* dst, uint32_t dstCap, uint32_t* produced,
                           void* workSpace) {
    // Adds no checks of its own: sizes, buffers and the work space go to the LZNT1 code as they
    // are, and so does its result.
    return CompressBufferLzNt(mm, engineType, src, srcLen, dst, dstCap, produced, workSpace);
}

// The destination comes first here, while NtfsCompressBuffer takes the source first. Both are byte
// pointers, so only const would show up a swap.
int32_t NtfsDeCompressBuffer(api::IBaseMemoryManager* mm, uint8_t* dst, uint32_t dstCap,
                             const uint8_t* src, uint32_t srcLen, uint32_t* produced) {
    return DeCompressBufferLzNt(mm, dst, dstCap, src, srcLen, produced);
}

int32_t NtfsGetCompressionWorkSpaceSize(uint32_t engineType, uint32_t* size) {
    return GetCompressionWorkSpaceSizeLzNt(engineType, size);
}

}  // namespace VOZD
