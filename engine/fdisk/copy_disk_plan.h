// The partitioning facet of a disk copy: the source partitions in disk order
// with their size limits, which the planner places on a target disk of
// another size or geometry (fdisk.h declares the planning calls). All sizes
// and positions are in target sectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "fdisk/alignment.h"
#include "fdisk/fdisk.h"

namespace fdisk {

struct DISK_PARTITIONING_ENTRY {
    uint64_t Start;
    uint64_t Size;
    uint64_t MinSize;
    uint64_t MaxSize;
    uint8_t bPrimary;    // 0 for a logical partition
    uint8_t bFreeSpace;  // a block of free space kept in the layout
    uint8_t bFormatted;
    uint8_t bResizable;
    uint32_t FsType;
    uint32_t ClusterSize;
    uint8_t Tag[8];  // the caller's identifier, copied through
    uint8_t Reserved1[4];
    // Working fields of the planner.
    uint64_t FirstCylinder;
    uint64_t CylinderCount;
    uint64_t Offset;  // sectors from the start of the first cylinder
    uint64_t Reserved2;
    uint64_t PlannedSize;
    uint8_t bPinnedMin;
    uint8_t bPinnedMax;
    uint8_t Reserved3[6];
};
static_assert(sizeof(DISK_PARTITIONING_ENTRY) == 104);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, MinSize) == 16);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, MaxSize) == 24);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, bPrimary) == 32);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, bResizable) == 35);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, FsType) == 36);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, ClusterSize) == 40);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, Tag) == 44);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, FirstCylinder) == 56);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, CylinderCount) == 64);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, Offset) == 72);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, Reserved2) == 80);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, PlannedSize) == 88);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, bPinnedMin) == 96);
static_assert(offsetof(DISK_PARTITIONING_ENTRY, bPinnedMax) == 97);

struct DISK_PARTITIONING_FACET {
    _GEOMETRY Geometry;
    uint32_t PartitionsNumber;
    uint8_t bExtendedPresents;
    uint8_t Reserved[3];
    uint64_t ExtendedStart;
    uint64_t ExtendedSize;
    DISK_PARTITIONING_ENTRY Partitions[1];
};
static_assert(offsetof(DISK_PARTITIONING_FACET, PartitionsNumber) == 32);
static_assert(offsetof(DISK_PARTITIONING_FACET, bExtendedPresents) == 36);
static_assert(offsetof(DISK_PARTITIONING_FACET, ExtendedStart) == 40);
static_assert(offsetof(DISK_PARTITIONING_FACET, ExtendedSize) == 48);
static_assert(offsetof(DISK_PARTITIONING_FACET, Partitions) == 56);

// Bytes of a facet of `count` entries.
inline constexpr size_t DiskPartitioningFacetSize(size_t count) {
    return offsetof(DISK_PARTITIONING_FACET, Partitions) + sizeof(DISK_PARTITIONING_ENTRY) * count;
}

// Writes the facet into the log (mask 8); nothing without a log or a facet.
void TraceDiskPartitioningFacet(const DISK_PARTITIONING_FACET* facet, api::IBaseLog* log);

}  // namespace fdisk

// What a disk copy asks of the planner, as a layout document carries it
// beside the two facets: the three switches, the target area and the
// target disk's geometry and usable sectors.
struct DISK_PARTITIONING_CALCULATE_OPTIONS {
    uint8_t ResizeProportionaly;
    uint8_t AutoConvertToFat32;
    uint8_t AlignPartitions;
    uint8_t Reserved[5];
    uint64_t newStart;
    uint64_t newSize;
    fdisk::_GEOMETRY Geometry;
    uint64_t dstFirstUsableSector;
    uint64_t dstLastUsableSector;
};
static_assert(sizeof(DISK_PARTITIONING_CALCULATE_OPTIONS) == 72);
static_assert(offsetof(DISK_PARTITIONING_CALCULATE_OPTIONS, newStart) == 8);
static_assert(offsetof(DISK_PARTITIONING_CALCULATE_OPTIONS, Geometry) == 24);
static_assert(offsetof(DISK_PARTITIONING_CALCULATE_OPTIONS, dstFirstUsableSector) == 56);
