// The partitioning library's exported interface: the drive-layout records and
// the C entry points that read and write partition tables with them. All
// disk access goes through the block device; layout buffers come from and
// return to the caller's memory manager; traces go to the log at mask 8.
// The library's own sources add fdisk_private.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/guid_text.h"

// Drive-layout records: the classic (MBR) and extended (MBR, GPT, Apple map)
// descriptions of a disk that the readers fill and the writers take, laid out
// like the drive-layout records of the Windows disk API of the same names.
namespace api {

inline constexpr uint32_t PARTITION_STYLE_MBR = 0;
inline constexpr uint32_t PARTITION_STYLE_GPT = 1;
inline constexpr uint32_t PARTITION_STYLE_APT = 128;

struct PARTITION_INFORMATION {
    int64_t StartingOffset;
    int64_t PartitionLength;
    uint32_t HiddenSectors;  // start as stored in its table
    uint32_t PartitionNumber;
    uint8_t PartitionType;
    uint8_t BootIndicator;
    uint8_t RecognizedPartition;
    uint8_t RewritePartition;
    // Set by the reader on the entry whose link breaks the extended chain
    // (it points past the disk's end, at an unreadable or unmarked record,
    // or back at a record already read): the chain is cut there. Such an
    // entry gets no edits, and a layout holding it is not written.
    uint8_t Erroneous;
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);
static_assert(offsetof(PARTITION_INFORMATION, Erroneous) == 28);
static_assert(offsetof(PARTITION_INFORMATION, HiddenSectors) == 16);
static_assert(offsetof(PARTITION_INFORMATION, PartitionNumber) == 20);
static_assert(offsetof(PARTITION_INFORMATION, PartitionType) == 24);
static_assert(offsetof(PARTITION_INFORMATION, RewritePartition) == 27);

// Four entries per table read: the MBR slots, then four per EBR.
struct DRIVE_LAYOUT_INFORMATION {
    uint32_t PartitionCount;
    uint32_t Signature;
    PARTITION_INFORMATION PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) == 8);

inline constexpr size_t DriveLayoutSize(size_t count) {
    return offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) +
           sizeof(PARTITION_INFORMATION) * count;
}

struct PARTITION_INFORMATION_MBR {
    uint8_t PartitionType;
    uint8_t BootIndicator;
    uint8_t RecognizedPartition;
    uint32_t HiddenSectors;
};
static_assert(sizeof(PARTITION_INFORMATION_MBR) == 8);
static_assert(offsetof(PARTITION_INFORMATION_MBR, HiddenSectors) == 4);

struct PARTITION_INFORMATION_GPT {
    core::GUID PartitionType;
    core::GUID PartitionId;
    uint64_t Attributes;
    uint16_t Name[36];  // UTF-16
};
static_assert(sizeof(PARTITION_INFORMATION_GPT) == 112);
static_assert(offsetof(PARTITION_INFORMATION_GPT, Attributes) == 32);
static_assert(offsetof(PARTITION_INFORMATION_GPT, Name) == 40);

struct PARTITION_INFORMATION_APT {
    char Name[32];
    char Type[32];
    uint32_t LgDataStart;
    uint32_t DataCnt;
    uint32_t PartStatus;
    uint32_t LgBootStart;
    uint32_t BootSize;
    uint32_t BootAddr;
    uint32_t BootEntry;
    uint32_t BootCksum;
    char Processor[16];
};
static_assert(sizeof(PARTITION_INFORMATION_APT) == 112);
static_assert(offsetof(PARTITION_INFORMATION_APT, LgDataStart) == 64);
static_assert(offsetof(PARTITION_INFORMATION_APT, Processor) == 96);

struct PARTITION_INFORMATION_EX {
    uint32_t PartitionStyle;
    int64_t StartingOffset;
    int64_t PartitionLength;
    uint32_t PartitionNumber;
    uint8_t RewritePartition;
    // Set by the readers. GPT: the entry cannot be a partition (it ends
    // before it starts, lies outside the usable area or overlaps an earlier
    // entry). MBR: as in PARTITION_INFORMATION. It is given as read (length
    // 0 when it has none), gets no edits, and a layout holding it is not
    // written.
    uint8_t Erroneous;
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT Gpt;
        PARTITION_INFORMATION_APT Apt;
    };
};
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, StartingOffset) == 8);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionLength) == 16);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionNumber) == 24);
static_assert(offsetof(PARTITION_INFORMATION_EX, RewritePartition) == 28);
static_assert(offsetof(PARTITION_INFORMATION_EX, Erroneous) == 29);
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32);

struct DRIVE_LAYOUT_INFORMATION_MBR {
    uint32_t Signature;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
    core::GUID DiskId;
    uint64_t StartingUsableOffset;  // first usable LBA in bytes
    uint64_t UsableLength;          // usable LBAs in bytes
    uint32_t MaxPartitionCount;     // entries of the on-disk array
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_GPT) == 40);

struct DRIVE_LAYOUT_INFORMATION_APT {
    uint64_t DiskLength;  // descriptor block count times 512
};

struct DRIVE_LAYOUT_INFORMATION_EX {
    uint32_t PartitionStyle;
    uint32_t PartitionCount;
    union {
        DRIVE_LAYOUT_INFORMATION_MBR Mbr;
        DRIVE_LAYOUT_INFORMATION_GPT Gpt;
        DRIVE_LAYOUT_INFORMATION_APT Apt;
    };
    PARTITION_INFORMATION_EX PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Gpt) == 8);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);

inline constexpr size_t DriveLayoutExSize(size_t count) {
    return offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
           sizeof(PARTITION_INFORMATION_EX) * count;
}

}  // namespace api

// Classic layout of a disk (MBR and EBR chain), four entries per table. A
// buffer given in *layout may be replaced; *size follows it.
api::Result GetDriveLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                           api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION** layout,
                           uint64_t* size);
// Same, always parsed from the disk rather than taken from the device.
api::Result GetDriveInternalLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                   api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION** layout,
                                   uint64_t* size);
// Extended layout: GPT behind a protective or hybrid MBR, Apple map, or MBR.
api::Result GetDriveLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                             uint64_t* size);
// Same, always parsed from the disk rather than taken from the device. Like
// every reader it writes nothing.
api::Result GetDriveInternalLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                     api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                                     uint64_t* size);
// The repair of a GPT disk's tables: a damaged copy is rebuilt from the other
// one, a backup left behind by a grown disk moves to the new end, and a
// sector 0 without any slot gets a protective MBR. Then the layout as
// GetDriveInternalLayoutEx gives it; the layout pointer may be null to
// repair only.
api::Result RepairDriveLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                                uint64_t* size);

api::Result SetDriveLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                           api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION* layout);
// Writes a GPT (both copies, keeping a hybrid MBR in step or replacing it by
// a protective one), an Apple map or an MBR.
api::Result SetDriveLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX* layout);

// Whether a GPT header of the disk (LBA 1 or the last sector) waits for
// the MBR in sector 0: a conversion between MBR and GPT left the disk half
// done, and the disk reads by that MBR until it is run again.
bool HasGptWaitingForMbr(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm);

// The CRC-32 of GPT headers and entry arrays (reflected 0xEDB88320).
uint32_t CalculateCrc32(const void* data, size_t length);

// Puts the library's boot program into sector 0, keeping its partition
// slots. Without force a sector that already ends in 0x55 0xAA is left alone.
api::Result CreateMbrBootCode(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm, bool force);
// That boot program: the 440 bytes of the code area.
const uint8_t* GetMbrBootCode();

// Zeroes the first three sectors (at least 512 bytes each) of a partition
// at `offset`, so that a new partition shows no stale boot sector. An
// offset off the sector grid is refused (fdisk::kErrNotOnSector) and nothing
// written.
api::Result ClearBoot(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm, uint64_t offset);

// Copy-disk planning (copy_disk_plan.h holds the records). Both calls need a
// log; results are in target sectors.
namespace fdisk {
struct _GEOMETRY;
struct DISK_PARTITIONING_FACET;
}  // namespace fdisk

// Places the source partitions on the area of the target from `newStart`
// (0: the first usable sector) for `newSize` sectors (0: to the last usable
// sector), aligned to whole cylinders or where they lie, and with
// proportional resizing (which needs alignment) between their limits. The
// working fields of the source entries are changed. *result gets a facet of
// the kept partitions from mm, which the caller frees through mm; it is set
// even with kErrDoesNotFit when only some partitions fit. The FAT32 flag is
// only traced.
api::Result CopyDisk_CalculatePartitioning(api::IBaseMemoryManager* mm, api::IBaseLog* log,
                                           fdisk::DISK_PARTITIONING_FACET* source,
                                           bool resizeProportionally, bool autoConvertToFat32,
                                           bool alignPartitions, uint64_t newStart,
                                           uint64_t newSize, const fdisk::_GEOMETRY* geometry,
                                           uint64_t firstUsableSector, uint64_t lastUsableSector,
                                           fdisk::DISK_PARTITIONING_FACET** result);

// The smallest and largest areas, in sectors from the first usable sector,
// that an aligned, proportionally resized plan of the source can fill.
// kErrDoesNotFit (with the minimum written) when even the smallest sizes do
// not fit the usable area.
api::Result CopyDisk_CalculateMinMaxSize(api::IBaseMemoryManager* mm, api::IBaseLog* log,
                                         const fdisk::DISK_PARTITIONING_FACET* source,
                                         const fdisk::_GEOMETRY* geometry,
                                         uint64_t firstUsableSector, uint64_t lastUsableSector,
                                         uint64_t* minimum, uint64_t* maximum);
