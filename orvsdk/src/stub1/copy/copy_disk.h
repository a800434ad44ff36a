// The steps of a whole-disk copy that the plain copy (CComputer::CopyDisk,
// CComputer::CopyDiskRaw, declared with CComputer) and the copy with layout
// options share: the identity check, the boot-loader area, the source facet
// and the layout, the partition attributes and the closing corrections.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fdisk/copy_disk_plan.h"

class CComputer;
class CDisk;
class CPartition;
struct _COPY_INFO;

// 0 when copying the source's identifiers onto the target leaves no two
// visible disks with one identity; 0x11121 otherwise (an image-backed
// target is not checked), 0x10060 for a missing argument.
uint32_t CopyDisk_CheckTargetDiskCollision(CComputer* computer, CDisk* source, CDisk* target);

// A hybrid MBR the copies can carry over: every entry mirrors a partition of
// the GPT (the layout the retain writes). Entries of their own show in the
// model as volumes beside the partitions, which a copy would duplicate.
bool CopyDisk_HybridMirrorsPartitions(CDisk* disk);

// Sector 0 and the boot loader behind it from the source onto the target,
// keeping the target's partition entries and, without copyIds, its disk
// signature. 0 or the error of a sector read or write.
uint32_t CopyDisk_CopyFirstTrack(CDisk* source, CDisk* target, int copyIds);

// The lock-check mode of the source: 1 (read access) unless the hot-backup
// options (4, 5, 6) allow a snapshot; the freezing bit when freezing is on.
unsigned CopyDisk_LockCheckMode(uint32_t hbOptions, bool vssCopy);

// In virtual mode, before a bootable target is overwritten, the caller's
// critical answer: 0x10091 when it says no, else 0.
uint32_t CopyDisk_AskBootableTarget(CDisk* target);

// With "Inherit Geometry" on, the target takes the source's tracks per
// cylinder.
void CopyDisk_InheritGeometry(CDisk* source, CDisk* target);

// A blank target gets its empty table (CDisk::InitDiskIfEmpty), and one
// without a signature a fresh one (physical mode).
void CopyDisk_FixEmptyMbrId(CDisk* target, int hybrid);

// A value in source sectors in target sectors, rounded up.
uint64_t CopyDisk_ToTargetSectors(uint64_t value, uint32_t sourceSector, uint32_t targetSector);

// The geometry the planner is given for the target (the source's heads and
// track under "Inherit Geometry").
fdisk::_GEOMETRY CopyDisk_TargetGeometry(CDisk* source, CDisk* target);

// One facet entry of a source partition, sizes in the target's sectors.
void CopyDisk_FillFacetEntry(fdisk::DISK_PARTITIONING_ENTRY* entry, CPartition* part, CDisk* target,
                             uint32_t sourceSector, uint32_t targetSector);

// The planner over the facet and the options: 0 with *calculated (free it
// with CopyDisk_FreeCalculated), or the planner's code mapped.
uint32_t CopyDisk_CalculateLayout(fdisk::DISK_PARTITIONING_FACET* source,
                                  const DISK_PARTITIONING_CALCULATE_OPTIONS& options,
                                  fdisk::DISK_PARTITIONING_FACET** calculated);
void CopyDisk_FreeCalculated(fdisk::DISK_PARTITIONING_FACET* calculated);

// The source partition a planned entry names.
CPartition* CopyDisk_EntrySource(const fdisk::DISK_PARTITIONING_ENTRY& entry);

// The MBR attributes of a copied partition from its source: hidden, active
// and, with takeSlot, the source's slot. The target is committed.
void CopyDisk_SetMbrAttributes(CDisk* target, CPartition* source, CPartition* copy, bool takeSlot);

// After a copy onto a disk of MBR slots: when no bootable partition is left
// (or only the hidden backup one), the first Windows boot partition found
// becomes the active one. The commit's code.
uint32_t CopyDisk_CorrectActivePartition(CDisk* target);

// The facet document of a request that asks for one (physical mode only);
// its result is not the copy's.
void CopyDisk_SaveTestFile(CComputer* computer, const uint8_t* request, size_t testFileAt,
                           const fdisk::DISK_PARTITIONING_FACET* source,
                           const fdisk::DISK_PARTITIONING_FACET* calculated,
                           const DISK_PARTITIONING_CALCULATE_OPTIONS& options);
