// Records the per-type dispatchers hand to the formatters and checkers
// unchanged: format options, check options, the check summary and the
// format parameters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace api {
class IRestartSaver;
}

namespace VOZD {

#pragma pack(push, 1)

// Format options (48 bytes, zero-filled before use). Each formatter reads
// its own members.
struct OptFormat {
    uint64_t serial;
    uint8_t serialLength;  // 0 none, 8 use `serial`
    uint8_t reserved9[7];
    uint32_t optionC;  // e.g. the HFS+ extents node size
    uint32_t optionD;  // e.g. the HFS+ attributes node size
    // Hidden sectors of FAT and NTFS; the Linux swap formatter reads it as
    // its version selector (kSwapVersion0 asks for a version-0 area).
    int32_t hiddenSectors;
    uint16_t sectorsPerTrack;
    uint16_t heads;
    uint8_t media;
    uint8_t compression;
    uint8_t altOem;  // also the signature request of FAT, NTFS and exFAT
    uint8_t spare;
    uint32_t optionA;  // e.g. the NTFS version code, ext feature bytes
    uint32_t optionB;  // e.g. the MFT record size, HFS+ flag bytes
    uint32_t logSize;
};
static_assert(sizeof(OptFormat) == 48);
static_assert(offsetof(OptFormat, optionC) == 16);
static_assert(offsetof(OptFormat, hiddenSectors) == 24);
static_assert(offsetof(OptFormat, sectorsPerTrack) == 28);
static_assert(offsetof(OptFormat, media) == 32);
static_assert(offsetof(OptFormat, optionA) == 36);

inline constexpr int32_t kSwapVersion0 = -1;

// Check options.
struct OptCheck {
    uint64_t options;
    uint64_t memoryLimit;  // bytes, 0 = none
    uint8_t fix;           // repair when non-zero
    uint8_t scanBad;       // bad-cluster scan
};

// Check summary (144 bytes, cleared by the checker).
struct CHKDSK_INFO {
    uint32_t Status;
    uint32_t reserved4;
    uint64_t value8;
    uint64_t TotalClusters;
    uint64_t FreeClusters;
    uint64_t BytesPerCluster;
    uint64_t RecordsChecked;
    uint64_t Files;
    uint64_t Directories;
    uint64_t BadClusters;
    uint64_t BadFragments;
    uint64_t FileBytes;
    uint64_t DirectoryBytes;
    uint64_t SystemBytes;
    uint64_t JournalBytes;
    uint64_t MftRecords;
    uint64_t EaFiles;
    uint64_t BadRecords;
    uint8_t MajorVersion;
    uint8_t MinorVersion;
    uint8_t Dirty;
    uint8_t reserved[5];
};
static_assert(sizeof(CHKDSK_INFO) == 144);

#pragma pack(pop)

// Mount status: the driver replayed its journal while mounting, so the
// device it mounted has (or, over an overlay, had) a journal to replay.
inline constexpr uint64_t kMountJournalReplayed = 0x2000000;

// CHKDSK_INFO::Status values.
inline constexpr uint32_t kCheckClean = 0;
inline constexpr uint32_t kCheckNotSupported = 1;
inline constexpr uint32_t kCheckErrorsLeft = 2;
inline constexpr uint32_t kCheckRepaired = 3;
inline constexpr uint32_t kCheckMinorErrors = 4;
inline constexpr uint32_t kCheckBadRecords = 5;  // NTFS: unreadable MFT records
inline constexpr uint32_t kCheckLogNotReplayed = 6;
inline constexpr uint32_t kCheckUnsupportedFeatures = 7;

// Format parameters filled by a driver's parameter function; the dispatcher
// adds the mask of allowed sizes.
struct t_FormatParams {
    uint32_t minClusterSize;
    uint32_t maxClusterSize;
    uint32_t defaultClusterSize;
    uint32_t allowedSizes;  // each allowed power of two as its own bit
    uint8_t driverValues[48];
};

// The defragmentation request (72 bytes); the request codes are those the
// defragmenter hands back to SyncRequest (zero: that request is not sent).
struct VOZD_FS_DEFRAG {
    uint64_t size;
    uint64_t flags;
    uint64_t ordering;    // kDefragOrder* bits
    uint64_t listLimit;   // entries of the most-fragmented list, 0: none
    uint64_t reportCode;  // "RPRT"
    uint64_t badCode;     // "BADB"
    uint64_t moveCode;    // "MOVE"
    uint64_t breakCode;   // enables the caller's cancel control
    // The restart saver the moves' layout changes go through; null: none.
    api::IRestartSaver* saver;
};
static_assert(sizeof(VOZD_FS_DEFRAG) == 72);

// VOZD_FS_DEFRAG::flags: the root's paging, hibernation and swap files are
// disposable; no analysis after the moves; the NTFS defragmenter of the
// first kind (without it, or without a request, the second runs).
inline constexpr uint64_t kDefragSystemFiles = 0x1;
inline constexpr uint64_t kDefragNoAfterAnalysis = 0x10000000;
inline constexpr uint64_t kDefragUseFirst = 0x20000000;

// VOZD_FS_DEFRAG::ordering.
inline constexpr uint64_t kDefragOrderOldFirst = 0x1;
inline constexpr uint64_t kDefragOrderNewFirst = 0x2;
inline constexpr uint64_t kDefragOrderSmallFirst = 0x4;
inline constexpr uint64_t kDefragOrderLargeFirst = 0x8;
inline constexpr uint64_t kDefragOrderDirsFirst = 0x10;
inline constexpr uint64_t kDefragOrderDirsLast = 0x20;

// Filled by the defragmenters alone; its layout belongs to them, so it stays
// declared only until a defragmenter defines it.
struct VOZD_FILESYSTEM_STATISTICS;

}  // namespace VOZD
