/*
 * Turns CHS addresses into sectors and lays partitions out one after another on whole cylinders.
 * CDiskCylindersMap must be initialized before it places anything; from then on `m_nextFree` is
 * the cursor that PlacePartition advances and GetWorkingArea measures from. Changing the usable
 * area resets that cursor and the extended span, so earlier placements are forgotten. Sums that
 * could pass 64 bits are made in 128 bits and checked before they are narrowed.
 */
#include "fdisk/alignment.h"

#include <new>

#include "fdisk/fdisk_private.h"

namespace fdisk {
namespace {

using u128 = unsigned __int128;
// 2^64, one more than the largest sector number. A sector must be below it, while an exclusive end
// may equal it.
constexpr u128 kSectorLimit = u128{UINT64_MAX} + 1;

// The default argument is evaluated at the call, so the log shows the line of the check that
// failed, not this one.
api::Result Invalid(api::IBaseLog* log, int line = __builtin_LINE()) {
    return LogError(log, api::kErrInvalid, kSrcAdvPart, line);
}

}  // namespace

api::Result CFdiskAlignment::Initialize(api::IBaseMemoryManager*, api::IBaseLog* log,
                                        const _GEOMETRY* geometry) {
    if (log == nullptr) {
        return api::kErrInvalid;
    }
    if (geometry == nullptr || fdisk::SectorsPerCylinder(*geometry) == 0) {
        return Invalid(log);
    }
    m_log = log;
    m_geometry = *geometry;
    return api::kOk;
}

// With 255 heads and 63 sectors per track, a cylinder has 16065 sectors, and cylinder 1, head 1,
// sector 1 gives 16065 + 63 + 1 - 1 = 16128.
api::Result CFdiskAlignment::GetAbsoluteSector(uint64_t cylinder, uint32_t head, uint32_t sector,
                                               uint64_t* absolute) const {
    // Zero until Initialize has accepted a geometry, so the test below also catches early calls.
    const uint64_t perCylinder = SectorsPerCylinder();
    if (absolute == nullptr || perCylinder == 0 || sector == 0 ||
        sector > m_geometry.SectorsPerTrack || head >= m_geometry.TracksPerCylinder) {
        return Invalid(m_log);
    }
    const u128 value =
        u128{cylinder} * perCylinder + u128{head} * m_geometry.SectorsPerTrack + sector - 1;
    if (value >= kSectorLimit) {
        return Invalid(m_log);
    }
    *absolute = uint64_t(value);
    return api::kOk;
}

// With 16065 sectors per cylinder, sector 20000 lies in cylinder 1, which ends at 32129.
api::Result CFdiskAlignment::GetCylinderEnd(uint64_t sector, uint64_t* end) const {
    const uint64_t perCylinder = SectorsPerCylinder();
    if (end == nullptr || perCylinder == 0) {
        return Invalid(m_log);
    }
    // The last cylinder of a 64-bit disk may be partial: its end is not a sector.
    const u128 value = u128{sector / perCylinder} * perCylinder + perCylinder - 1;
    if (value >= kSectorLimit) {
        return Invalid(m_log);
    }
    *end = uint64_t(value);
    return api::kOk;
}

CDiskCylindersMap::CDiskCylindersMap(api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : m_mm(mm), m_log(log) {}

// The object was built by placement new in memory from `m_mm`, so it is destroyed by hand and its
// block returned there. The memory manager must therefore outlive the map.
CDiskCylindersMap::~CDiskCylindersMap() {
    if (m_alignment != nullptr) {
        m_alignment->~CFdiskAlignment();
        m_mm->Free(m_alignment);
    }
}

api::Result CDiskCylindersMap::Initialize(const _GEOMETRY* geometry, uint64_t firstUsable,
                                          uint64_t lastUsable) {
    if (geometry == nullptr || m_mm == nullptr || firstUsable > lastUsable ||
        lastUsable >= geometry->TotalSectors) {
        return Invalid(m_log);
    }
    // A repeated call reuses the block already held.
    if (m_alignment == nullptr) {
        void* block = m_mm->Malloc(sizeof(CFdiskAlignment), api::kMallocZero);
        if (block == nullptr) {
            return LogError(m_log, api::kErrNoMemory, kSrcAdvPart);
        }
        m_alignment = new (block) CFdiskAlignment();
    }
    const api::Result rc = m_alignment->Initialize(m_mm, m_log, geometry);
    if (rc != api::kOk) {
        // A map whose geometry was refused places nothing.
        m_alignment->~CFdiskAlignment();
        m_mm->Free(m_alignment);
        m_alignment = nullptr;
        return rc;
    }
    // Stored only once the geometry is accepted. After a refusal the null `m_alignment` is what
    // makes PlacePartition and SetUsableArea fail.
    m_geometry = *geometry;
    m_firstUsable = firstUsable;
    m_lastUsable = lastUsable;
    MarkAllCylindersFree();
    return api::kOk;
}

api::Result CDiskCylindersMap::SetUsableArea(uint64_t first, uint64_t count) {
    // `count - 1` is compared with the room left above `first`, so the sum that follows cannot
    // wrap. First 100 with count 50 ends at sector 149.
    if (m_alignment == nullptr || count == 0 || count - 1 > UINT64_MAX - first ||
        first + (count - 1) >= m_geometry.TotalSectors) {
        return Invalid(m_log);
    }
    m_firstUsable = first;
    m_lastUsable = first + (count - 1);
    MarkAllCylindersFree();
    return api::kOk;
}

// Rounds up to a cylinder that starts inside the usable area, except that a first sector within
// cylinder 0 still gives 0, and PlacePartition then skips the unusable sectors. With 16065 per
// cylinder, 2048 gives 0, 16065 gives 1 and 20000 gives 2.
uint64_t CDiskCylindersMap::FirstFreeCylinder() const {
    const uint64_t perCylinder = SectorsPerCylinder();
    if (perCylinder == 0 || m_firstUsable < perCylinder) {
        return 0;
    }
    return m_firstUsable / perCylinder + (m_firstUsable % perCylinder != 0 ? 1 : 0);
}

void CDiskCylindersMap::MarkAllCylindersFree() {
    m_nextFree = FirstFreeCylinder();
    m_extendedFirst = 0;
    m_extendedCount = 0;
}

// With 63 sectors per track and 16065 per cylinder, a primary of 16002 sectors on cylinder 0
// starts at offset 63, ends exactly at 16065 and takes one cylinder. One sector more takes two.
// `offset` is relative to the start of the first cylinder, and each output pointer may be null.
api::Result CDiskCylindersMap::PlacePartition(bool primary, bool checkEnd, uint64_t size,
                                              uint64_t* firstCylinder, uint64_t* cylinderCount,
                                              uint64_t* offset) {
    if (m_alignment == nullptr) {
        return Invalid(m_log);
    }
    const uint64_t perCylinder = SectorsPerCylinder();
    const uint64_t track = m_geometry.SectorsPerTrack;
    uint64_t first = m_nextFree;
    uint64_t skip = 0;
    if (primary) {
        if (first == 0) {
            skip = track > m_firstUsable ? track : m_firstUsable;
        }
    } else {
        // Logical partitions never use cylinder 0, which also lets `m_extendedFirst` use 0 for
        // "none placed".
        if (first == 0) {
            first = 1;
        }
        skip = track;
    }
    // One past the last sector; a last sector beyond 64 bits is refused.
    const u128 end = u128{first} * perCylinder + skip + size;
    if (end > kSectorLimit) {
        Trace(m_log, "CDiskCylindersMap::PlacePartition: size is too big for UINT64.");
        return Invalid(m_log);
    }
    // The partition is padded to the end of its last cylinder.
    const uint64_t count = uint64_t((end + perCylinder - 1) / perCylinder) - first;
    // Tests the partition's own last sector, not the padded cylinder end, so the padding may reach
    // past the usable area. It comes before any member changes, so a refused size leaves the
    // cursor in place for a smaller try.
    if (checkEnd && end != 0 && uint64_t(end - 1) > m_lastUsable) {
        Trace(m_log, "CDiskCylindersMap::PlacePartition: size is too big.");
        LogError(m_log, api::kErrInvalid, kSrcAdvPart);
        return kErrDoesNotFit;
    }
    m_nextFree = first + count;
    if (!primary) {
        // Only the first logical partition sets the start. A primary placed between two logical
        // ones falls inside the span.
        if (m_extendedFirst == 0) {
            m_extendedFirst = first;
        }
        // The span up to this partition's end, so that the area stays one
        // run of cylinders holding every logical partition.
        m_extendedCount = m_nextFree - m_extendedFirst;
    }
    if (firstCylinder != nullptr) {
        *firstCylinder = first;
    }
    if (cylinderCount != nullptr) {
        *cylinderCount = count;
    }
    if (offset != nullptr) {
        *offset = skip;
    }
    return api::kOk;
}

void CDiskCylindersMap::GetExtendedPartitionArea(uint64_t* firstCylinder,
                                                 uint64_t* cylinderCount) const {
    if (firstCylinder != nullptr) {
        *firstCylinder = m_extendedFirst;
    }
    if (cylinderCount != nullptr) {
        *cylinderCount = m_extendedCount;
    }
}

// With 16065 sectors per cylinder, a last usable sector of 99999 gives 6 whole cylinders; if the
// next free one is 2, the count is 4.
void CDiskCylindersMap::GetWorkingArea(uint64_t* firstCylinder, uint64_t* cylinderCount) const {
    const uint64_t perCylinder = SectorsPerCylinder();
    // Whole cylinders from cylinder 0 through the last usable sector.
    const uint64_t whole =
        m_alignment != nullptr && perCylinder != 0 ? (m_lastUsable + 1) / perCylinder : 0;
    if (firstCylinder != nullptr) {
        *firstCylinder = m_nextFree;
    }
    // Padding can move the cursor past the last whole cylinder, and the comparison then gives 0
    // instead of a wrapped difference.
    if (cylinderCount != nullptr) {
        *cylinderCount = whole > m_nextFree ? whole - m_nextFree : 0;
    }
}

}  // namespace fdisk
