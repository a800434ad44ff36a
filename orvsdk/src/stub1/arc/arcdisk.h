// Helpers of the disk archives (backup in arcdisk.cpp, restore in
// arcdisk_restore.cpp) that need no disk: range arithmetic, the sectors a
// layout archive keeps, the fit of a restore and the texts written beside a
// disk archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stub1/act_records.h"

class CDisk;
class CPartition;
struct imgref_;

// The overlap of [start1, start1 + length1) and [start2, start2 + length2):
// the ranges overlap when the larger start lies before the smaller end.
// An empty overlap gives (0, 0); nothing is done without both outputs.
void GetIntersection(uint64_t start1, uint64_t length1, uint64_t start2, uint64_t length2,
                     uint64_t* outStart, uint64_t* outLength);

// The partition after `part` in the disk backup's walk: the next of its own
// list; after the last logical partition the one after the extended
// partition.
CPartition* GetNextPartition(CDisk* disk, CPartition* part);

// Backup kinds of the record's flag word (none: the whole disk).
inline constexpr uint32_t kArcBackupMbr = 0x800;
inline constexpr uint32_t kArcBackupFirstTrack = 0x1000;
inline constexpr uint32_t kArcBackupLayout = 0x2000;
inline constexpr uint32_t kArcBackupOneToOne = 0x40;
inline constexpr uint32_t kArcBackupBurn = 0x200;

// Header kinds and reference kinds of disk archives and their children.
inline constexpr uint8_t kArcKindPartition = 0;
inline constexpr uint8_t kArcKindExtended = 1;
inline constexpr uint8_t kArcKindDisk = 3;
inline constexpr uint8_t kArcKindMbr = 6;
inline constexpr uint8_t kArcKindFirstTrack = 7;
inline constexpr uint8_t kArcKindFreeSpace = 9;
inline constexpr uint8_t kArcKindLayout = 10;
inline constexpr uint8_t kArcRefDisk = 4;
inline constexpr uint8_t kArcRefExtended = 5;
inline constexpr uint8_t kArcRefPartition = 6;
inline constexpr uint8_t kArcRefMbr = 8;
inline constexpr uint8_t kArcRefFirstTrack = 9;
inline constexpr uint8_t kArcRefFreeSpace = 11;
inline constexpr uint8_t kArcRefLayout = 12;

// Marks of a disk archive's header: flag byte 38 and flag word 232.
inline constexpr uint8_t kArcHdrOneToOne = 0x04;
inline constexpr uint8_t kArcHdrMbr = 0x08;
inline constexpr uint8_t kArcHdrFirstTrack = 0x10;
inline constexpr uint8_t kArcHdrBurnt = 0x20;
inline constexpr uint32_t kArcHdrOptLayout = 0x04;
inline constexpr uint32_t kArcHdrOptGpt = 0x08;

// The header kind (and own reference kind) of a backup record's flag word,
// tested in the order the kinds take precedence.
uint8_t ArcDiskHeaderKind(uint32_t backupFlags);
uint8_t ArcDiskRefKind(uint32_t backupFlags);

// The fixed part of a disk archive's header, `length` bytes in all, with a
// variable area of `varLength` bytes and the record's tail (the bytes from
// its tail offset to its length) at the end; the caller fills the variable
// area and the references. Empty when the lengths do not add up.
std::vector<uint8_t> ArcMakeDiskHeader(CDisk* disk, const uint8_t* record, size_t recordLength,
                                       uint8_t kind, uint32_t varLength, uint32_t refRoom);

// The bytes of one reference slot: a copy of `own` whose length is the
// slot size (the larger of 2213 and its own length), with its kind.
uint32_t ArcRefSlotSize(const imgref_* own);
std::vector<uint8_t> ArcRefSlot(const imgref_* own, uint8_t kind);

// Calls `f` for each object of the disk backup's walk (an extended
// partition, then its logical partitions) until it answers false.
void ArcWalkObjects(CDisk* disk, const std::function<bool(CPartition*)>& f);
// Whether the disk backup passes over the partition: a free block, a
// Backup Haven partition (unless the settings treat them as ordinary), or
// one not in the null-ended list when a list is given.
bool ArcSkipped(CPartition* part, CPartition** list);

// The variable area of a whole-disk archive: the disk's descriptor, one
// descriptor per partition that gets a child archive and one for the
// extended partition the walk enters (when it holds one of those), the
// rest 0xFF. `children` receives the partitions that get a child archive,
// in walk order; *freeMet whether a free block was met.
uint32_t ArcDescribeDisk(CDisk* disk, CPartition** list, std::vector<uint8_t>* area,
                         std::vector<CPartition*>* children, bool* freeMet);

// One run of sectors a layout archive keeps.
struct ArcSectorRun {
    uint64_t start;
    uint64_t count;
    bool operator==(const ArcSectorRun&) const = default;
};

// The two runs of a GPT disk's layout: sectors 0 to h and the last h
// sectors, h the header and entry sectors of one copy. Empty for a disk too
// small to hold both copies apart.
std::vector<ArcSectorRun> ArcGptLayoutRuns(uint32_t sectorSize, uint32_t entries,
                                           uint64_t totalSectors);

// The fit of a restore onto a larger disk: the percent by which every
// archived partition grows (100: no fit, also when the sum is 0 or the disk
// is not larger), and a partition's size under it.
uint32_t ArcFitPercent(uint64_t usableSectors, uint64_t archivedSum);
uint64_t ArcFitSize(uint64_t archivedSize, uint32_t percent);

// The file name of the free-space archive beside a disk archive named
// `name`: the first four characters of its last component (dots and
// missing characters as "_") and "DD00.f00", DD the disk number.
std::string ArcFreeSpaceName(const char* name, uint32_t diskNumber);
// Replaces the file-name text of a reference in place, within its length
// and in front of its identifier suffix; false when it does not fit.
bool ArcSetRefFileName(imgref_* ref, const char* name);

// The volume callback of a disk archive written to CD/DVD media: its header
// volume is made in memory (codes 4 and 5: a memory file in *result when
// given, 0), to go onto the disc as "DISK.VBF" when the session closes;
// every other code goes to the archive's insert-disk callback.
uint32_t DiskArchiveCB(uint32_t code, void* ref, void* archive, void* result, void* extra);

// "INFO.TXT" of a disc holding a disk archive: 2048 bytes, the text then
// zeros. `disc` counts from 1; `time` is the current time as text.
inline constexpr size_t kArcInfoTextSize = 2048;
std::vector<uint8_t> ArcInfoText(uint64_t sessionId, uint32_t disc, uint32_t diskNumber,
                                 const char* computer, const char* time);

// Sector 0 to write back from an archived one: the archived boot code with
// the disk's current signature (bytes 440 to 443) and partition table
// (bytes 446 to 509), in one write. `current` and `archived` hold one
// sector of `size` bytes (at least 512); `out` receives it.
void ArcMergeBootSector(const uint8_t* archived, const uint8_t* current, size_t size, uint8_t* out);

// What a disk archive's header says of the archived disk: its descriptor
// and, in walk order, one descriptor per partition that got a child
// archive and one per extended partition the walk entered.
struct ArcDiskPlan {
    struct Entry {
        _PARTITION_INFO info{};
        bool extended = false;
        // The entry's child among the header's references (extended
        // partitions have none): -1 for none.
        int child = -1;
        uint64_t Start() const { return info.u64(_PARTITION_INFO::kOffNewStart); }
        uint64_t Size() const { return info.u64(_PARTITION_INFO::kOffSize); }
        uint8_t Type() const { return info.u8(_PARTITION_INFO::kOffHiddenMbrType); }
        bool Primary() const { return (Flags() & kPartFlagPrimary) != 0; }
        bool Bootable() const { return (Flags() & kPartFlagBootable) != 0; }
        uint64_t Flags() const { return info.u64(_PARTITION_INFO::kOffPartFlags); }
    };
    _DISK_INFO disk{};
    bool gpt = false;
    uint32_t sectorSize = 512;
    std::vector<Entry> entries;
    // The child references of the header, in order.
    std::vector<std::vector<uint8_t>> refs;
};
// Reads the plan of a whole-disk archive's header; 0x10025 for a header
// whose areas do not add up or whose descriptors do not read.
uint32_t ArcReadDiskPlan(const uint8_t* header, size_t length, ArcDiskPlan* plan);

// Restores one recreated partition from the plan's entry, within the
// progress range; its result ends the loop when not 0.
using ArcRestoreOne = std::function<uint32_t(CPartition* made, const ArcDiskPlan::Entry& entry,
                                             float from, float to)>;
// Recreates the plan's partitions on an emptied disk, at their archived
// places or, with fit, spread over a larger disk, each committed and then
// restored through `restore`. *restored counts the restored partitions.
uint32_t ArcRecreatePartitions(CDisk* disk, const ArcDiskPlan& plan, int fit,
                               const ArcRestoreOne& restore, uint32_t* restored);

// The first steps of a whole-disk restore: the disk emptied and given the
// archived partitioning scheme; a GPT disk takes the archived disk
// identifier when no other disk of the computer carries it, so that the
// archived partition identifiers come back too. Committed.
uint32_t ArcPrepareDisk(CDisk* disk, const ArcDiskPlan& plan);
// The last step: the archived MBR signature when it is set and no other
// disk of the computer carries it.
uint32_t ArcFinishDisk(CDisk* disk, const ArcDiskPlan& plan);
