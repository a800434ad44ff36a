// Cylinder arithmetic for placing partitions the way classic MBR tools do:
// conversions between CHS addresses and absolute sectors, and a map that
// hands out consecutive runs of whole cylinders inside a usable area. Every
// quantity is in sectors of the disk the geometry describes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace fdisk {

// Source name of the errors of cylinder placement and copy planning.
inline constexpr const char* kSrcAdvPart = "fdisk/src/advpart";

struct _GEOMETRY {
    uint64_t Cylinders;
    uint32_t TracksPerCylinder;  // heads
    uint32_t SectorsPerTrack;
    uint32_t BytesPerSector;
    uint32_t Reserved;
    uint64_t TotalSectors;
};
static_assert(sizeof(_GEOMETRY) == 32);
static_assert(offsetof(_GEOMETRY, TracksPerCylinder) == 8);
static_assert(offsetof(_GEOMETRY, SectorsPerTrack) == 12);
static_assert(offsetof(_GEOMETRY, BytesPerSector) == 16);
static_assert(offsetof(_GEOMETRY, TotalSectors) == 24);

// Heads times sectors per track, in 64 bits: two 16-bit-plus values would
// wrap a 32-bit product to a small or zero cylinder.
inline uint64_t SectorsPerCylinder(const _GEOMETRY& g) {
    return uint64_t{g.TracksPerCylinder} * g.SectorsPerTrack;
}

class CFdiskAlignment {
public:
    CFdiskAlignment() = default;

    // Needs a log and a geometry with whole cylinders (heads and sectors per
    // track both non-zero); kErrInvalid otherwise.
    api::Result Initialize(api::IBaseMemoryManager* mm, api::IBaseLog* log,
                           const _GEOMETRY* geometry);

    // Sectors of a track count from 1. kErrInvalid for an address outside the
    // geometry (sector 0, a sector past the track, a head past the cylinder),
    // one that does not fit in 64 bits, or before Initialize.
    api::Result GetAbsoluteSector(uint64_t cylinder, uint32_t head, uint32_t sector,
                                  uint64_t* absolute) const;
    // The last sector of the cylinder that holds `sector`; kErrInvalid when
    // that end lies beyond 64 bits, or before Initialize.
    api::Result GetCylinderEnd(uint64_t sector, uint64_t* end) const;

    uint64_t SectorsPerCylinder() const { return fdisk::SectorsPerCylinder(m_geometry); }
    const _GEOMETRY& Geometry() const { return m_geometry; }

private:
    _GEOMETRY m_geometry{};
    api::IBaseLog* m_log = nullptr;
};

// Hands out runs of whole cylinders in disk order. A primary partition on
// cylinder 0 starts past the first track (and past the first usable sector);
// a logical one always leaves a track in front of it for its EBR, and the
// map keeps the span of the logical partitions as the extended area.
class CDiskCylindersMap {
public:
    CDiskCylindersMap(api::IBaseMemoryManager* mm, api::IBaseLog* log);
    ~CDiskCylindersMap();
    CDiskCylindersMap(const CDiskCylindersMap&) = delete;
    CDiskCylindersMap& operator=(const CDiskCylindersMap&) = delete;

    // The usable area is first..last, inclusive, and must lie on the disk.
    api::Result Initialize(const _GEOMETRY* geometry, uint64_t firstUsable, uint64_t lastUsable);
    api::Result SetUsableArea(uint64_t first, uint64_t count);
    void MarkAllCylindersFree();

    // Places `size` sectors at the next free cylinder and moves past the
    // cylinders it takes. With checkEnd a partition that would end past the
    // usable area is refused with kErrDoesNotFit and nothing moves.
    api::Result PlacePartition(bool primary, bool checkEnd, uint64_t size, uint64_t* firstCylinder,
                               uint64_t* cylinderCount, uint64_t* offset);

    // First cylinder 0 while no logical partition was placed.
    void GetExtendedPartitionArea(uint64_t* firstCylinder, uint64_t* cylinderCount) const;
    // From the next free cylinder to the last whole cylinder of the usable area.
    void GetWorkingArea(uint64_t* firstCylinder, uint64_t* cylinderCount) const;

    uint64_t NextFreeCylinder() const { return m_nextFree; }
    uint64_t SectorsPerCylinder() const { return fdisk::SectorsPerCylinder(m_geometry); }
    uint64_t FirstUsableSector() const { return m_firstUsable; }
    uint64_t LastUsableSector() const { return m_lastUsable; }

private:
    uint64_t FirstFreeCylinder() const;

    _GEOMETRY m_geometry{};
    uint64_t m_firstUsable = 0;
    uint64_t m_lastUsable = 0;
    uint64_t m_nextFree = 0;
    uint64_t m_extendedFirst = 0;
    uint64_t m_extendedCount = 0;
    CFdiskAlignment* m_alignment = nullptr;
    api::IBaseMemoryManager* m_mm;
    api::IBaseLog* m_log;
};

}  // namespace fdisk
