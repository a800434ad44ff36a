/*
 * Lays out a disk's partitions on a target area in whole cylinders or at their old positions, and
 * works out the smallest and largest space such a layout can take. Planning writes its working
 * state into the caller's own source entries, then copies the entries that fit into a new facet,
 * which is checked before it is handed out. The cylinders map acts as a cursor: it is marked free
 * before each pass, and entries are placed in array order, so every change of a planned size calls
 * for a new placement. The size limits are found by a separate pass that leaves the source
 * untouched.
 */
#include "fdisk/copy_disk_plan.h"

#include <cstring>

#include "fdisk/fdisk_private.h"

namespace fdisk {
namespace {

using u128 = unsigned __int128;
using Entry = DISK_PARTITIONING_ENTRY;

// The default argument is evaluated at the call, so the log names the line of the check that
// failed and not this one.
api::Result Invalid(api::IBaseLog* log, int line = __builtin_LINE()) {
    return LogError(log, api::kErrInvalid, kSrcAdvPart, line);
}

// An entry whose limits name one size: it is copied at exactly that size.
// Limits of 0 are limits nobody filled in, not a size.
bool IsFixed(const Entry& e) {
    // Equal limits win over bResizable: both entry points treat such an entry as not resizable,
    // whatever its flag says.
    return e.MinSize == e.MaxSize && e.MinSize != 0;
}

// The smallest size a resizable entry is given: its minimum, but never
// nothing, which would drop the partition.
uint64_t Lowest(const Entry& e) {
    return e.MinSize > 1 ? e.MinSize : 1;
}

// Cylinders that `size` sectors take when they start `offset` sectors into
// their first cylinder.
uint64_t CylindersFor(uint64_t offset, uint64_t size, uint64_t perCylinder) {
    // Rounds up, with a 128-bit sum that cannot wrap. At 100 sectors per cylinder, an offset of 10
    // and a size of 95 give (10 + 95 + 99) / 100 = 2 cylinders.
    return uint64_t((u128{offset} + size + perCylinder - 1) / perCylinder);
}

// A free block of a single cylinder is given up rather than kept.
uint64_t DropSingleCylinder(const Entry& e, uint64_t size, uint64_t perCylinder) {
    // The division rounds down, so at 100 sectors per cylinder a free block of 100 to 199 sectors
    // becomes 0, while 99 and 200 stay as they are. Partitions pass through unchanged.
    return e.bFreeSpace != 0 && size / perCylinder == 1 ? 0 : size;
}

// Limits that make no sense, logical partitions without an extended one or
// split by a primary one (an MBR extended partition is one run), and
// partitions without sectors are refused before anything is planned.
api::Result CheckEntries(const DISK_PARTITIONING_FACET* facet, api::IBaseLog* log) {
    // The order primary, logical, logical, primary passes; a further logical entry after that is
    // refused, because the run has already ended.
    bool inLogicalRun = false;
    bool logicalRunEnded = false;
    for (uint32_t i = 0; i < facet->PartitionsNumber; ++i) {
        const Entry& e = facet->Partitions[i];
        if (e.bFreeSpace != 0) {
            // Free blocks take no part in these checks, so one lying between two logical
            // partitions does not end their run.
            continue;
        }
        if (e.bPrimary == 0) {
            if (facet->bExtendedPresents == 0 || logicalRunEnded) {
                return Invalid(log);
            }
            inLogicalRun = true;
        } else if (inLogicalRun) {
            logicalRunEnded = true;
        }
        if (IsFixed(e)) {
            continue;
        }
        // The conditional splits the test: a resizable entry needs a nonzero maximum that is not
        // below its minimum, any other entry needs a nonzero size. A minimum of 0 is accepted here
        // and raised to 1 by Lowest.
        if (e.bResizable != 0 ? e.MaxSize == 0 || e.MinSize > e.MaxSize : e.Size == 0) {
            return Invalid(log);
        }
    }
    return api::kOk;
}

// Holds the target range both in sectors and in cylinders. The two cylinder fields need not span
// anything: when no whole cylinder is left, endCylinder can be at or below firstCylinder.
struct Area {
    uint64_t start;          // first sector
    uint64_t last;           // last sector, inclusive
    uint64_t firstCylinder;  // the first cylinder the map hands out
    uint64_t endCylinder;    // one past the last cylinder that ends inside the area
};

// Works directly on the facet's entries and keeps a reference to the map, so both must outlive it.
// Size or KeepSizes has to run first, as Place reads the planned sizes when aligning. Balance
// needs the map as Place left it, and Place must run again afterwards to turn the changed sizes
// into positions.
class Planner {
public:
    Planner(CDiskCylindersMap& map, DISK_PARTITIONING_FACET* facet, const Area& area,
            uint64_t perCylinder, bool align)
        : m_map(map),
          m_entries(facet->Partitions),
          m_count(facet->PartitionsNumber),
          m_area(area),
          m_cylinder(perCylinder),
          m_align(align) {}

    // Proportional sizes between the limits, repeated while an entry gets
    // pinned at one of its limits.
    api::Result Size() {
        // Testing the order of the two cylinders first keeps the unsigned subtraction from
        // wrapping when the area holds no whole cylinder.
        const uint64_t available = m_area.endCylinder > m_area.firstCylinder
                                       ? (m_area.endCylinder - m_area.firstCylinder) * m_cylinder
                                       : 0;
        // Each pass either ends or pins one more limit, never unpinned here.
        for (;;) {
            // Every pass places all entries from the start again, since an entry pinned in the
            // last pass now has another size and moves those behind it.
            m_map.MarkAllCylindersFree();
            u128 used = 0;
            u128 resizable = 0;
            for (uint32_t i = 0; i < m_count; ++i) {
                Entry& e = m_entries[i];
                const bool pinned = e.bPinnedMin != 0 || e.bPinnedMax != 0;
                uint64_t first = 0;
                uint64_t count = 0;
                uint64_t offset = 0;
                const api::Result rc =
                    m_map.PlacePartition(e.bPrimary != 0, false, pinned ? e.PlannedSize : e.Size,
                                         &first, &count, &offset);
                if (rc != api::kOk) {
                    return rc;
                }
                // Cylinders skipped ahead of the first entry cannot be shared out, so they count
                // as used.
                if (i == 0) {
                    used += u128{first - m_area.firstCylinder} * m_cylinder;
                }
                // An entry that still scales costs only its offset into the first cylinder, and
                // its size joins the pool to be scaled. Pinned and fixed entries cost all the
                // cylinders they occupy.
                if (e.bResizable != 0 && !pinned) {
                    used += offset;
                    resizable += e.Size;
                } else {
                    used += u128{count} * m_cylinder;
                }
            }
            // With 1000 sectors available, 200 used and 400 resizable, the ratio is 800 / 400 = 2.
            // When nothing is left or nothing can scale it is 1, which also avoids a wrapped
            // subtraction and a division by zero; a layout that then runs past the end is left for
            // Balance to shrink.
            const double ratio = available <= used || resizable == 0
                                     ? 1.0
                                     : double(available - used) / double(resizable);
            // A true result means one pin flag went from 0 to 1. Nothing in this loop clears a
            // flag and an entry has two, so the loop ends after at most 2 * m_count + 1 passes.
            if (!PinOne(ratio)) {
                break;
            }
        }
        for (uint32_t i = 0; i < m_count; ++i) {
            m_entries[i].PlannedSize =
                DropSingleCylinder(m_entries[i], m_entries[i].PlannedSize, m_cylinder);
        }
        return api::kOk;
    }

    // Sizes without resizing: every entry as it is.
    void KeepSizes() {
        for (uint32_t i = 0; i < m_count; ++i) {
            // The planned size matters even when positions are kept: the caller skips a free block
            // whose planned size is 0 in either mode.
            m_entries[i].PlannedSize =
                DropSingleCylinder(m_entries[i], m_entries[i].Size, m_cylinder);
        }
    }

    // Fills in the first cylinder, cylinder count and offset that ResultSize and the final copy
    // read. Without alignment the map is not asked, and the position comes from the entry's own
    // start.
    api::Result Place() {
        m_map.MarkAllCylindersFree();
        for (uint32_t i = 0; i < m_count; ++i) {
            Entry& e = m_entries[i];
            if (m_align) {
                const api::Result rc =
                    m_map.PlacePartition(e.bPrimary != 0, false, e.PlannedSize, &e.FirstCylinder,
                                         &e.CylinderCount, &e.Offset);
                if (rc != api::kOk) {
                    return rc;
                }
            } else {
                // With 100 sectors per cylinder, a start of 250 and a size of 120 give cylinder 2,
                // offset 50 and a count of (50 + 120 + 99) / 100 = 2. Multiplying back later
                // restores the exact start.
                e.FirstCylinder = e.Start / m_cylinder;
                e.Offset = e.Start % m_cylinder;
                const uint64_t count = CylindersFor(e.Offset, e.Size, m_cylinder);
                e.CylinderCount = count != 0 ? count : 1;
            }
        }
        return api::kOk;
    }

    // Spreads the cylinders by which the layout misses the end of the area
    // over the resizable entries, one per step in round-robin order.
    void Balance() {
        const uint64_t end = m_map.NextFreeCylinder();
        if (end == m_area.endCylinder) {
            return;
        }
        // If the layout ends at cylinder 12 and the area at 10, two cylinders must be taken away;
        // if it ends at 8, two must be added.
        const bool grow = end < m_area.endCylinder;
        uint64_t steps = grow ? m_area.endCylinder - end : end - m_area.endCylinder;
        uint32_t next = 0;
        while (steps > 0) {
            // The entries that can still take a step, and the fewest steps
            // any of them can take: that many whole rounds go at once.
            uint32_t eligible = 0;
            uint64_t fewest = UINT64_MAX;
            for (uint32_t i = 0; i < m_count; ++i) {
                const uint64_t capacity = Capacity(m_entries[i], grow);
                if (capacity != 0) {
                    ++eligible;
                    fewest = capacity < fewest ? capacity : fewest;
                }
            }
            // The layout may still miss the end here. If it is too long, the caller leaves out the
            // partitions that end past the area.
            if (eligible == 0) {
                break;
            }
            // With 10 steps, three eligible entries and a smallest capacity of 2, each gets 2 and
            // 4 steps remain for the next round. With 2 steps for three entries the quotient is 0,
            // so single steps are given until none are left.
            const uint64_t whole = steps / eligible < fewest ? steps / eligible : fewest;
            const uint64_t each = whole != 0 ? whole : 1;
            // The starting index is fixed for the round because next moves inside the loop. The
            // following round then goes on behind the entry served last, so leftover cylinders do
            // not pile up on the first entries.
            const uint32_t start = next;
            for (uint32_t k = 0; k < m_count && steps > 0; ++k) {
                const uint32_t i = (start + k) % m_count;
                if (Capacity(m_entries[i], grow) != 0) {
                    Step(m_entries[i], grow, each);
                    steps -= each;
                    next = (i + 1) % m_count;
                }
            }
        }
    }

private:
    // Sets planned sizes from the ratio; true when an entry was pinned at a
    // limit, which makes the sizes be recomputed.
    bool PinOne(double ratio) {
        // Stops at the first entry it pins, leaving those behind it with outdated planned sizes.
        // That does no harm, as the caller repeats the pass using the original sizes of unpinned
        // entries. Only when the result is false do the scaled sizes all come from one ratio.
        for (uint32_t i = 0; i < m_count; ++i) {
            Entry& e = m_entries[i];
            if (e.bResizable == 0) {
                e.PlannedSize = e.Size;
                continue;
            }
            if (e.bPinnedMin == 0 && e.bPinnedMax == 0) {
                const double scaled = double(e.Size) * ratio;
                // Converting a double outside the range of uint64_t is undefined in C++, so large
                // values are capped before the cast.
                e.PlannedSize = scaled >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(scaled);
            }
            // An entry less than one cylinder above its minimum is pinned to it. With a minimum of
            // 500 and 100 sectors per cylinder, a planned size of 599 becomes 500 and 600 stays.
            // The floor of one cylinder means that smaller minimums pin below two cylinders.
            const uint64_t floor = e.MinSize > m_cylinder ? e.MinSize : m_cylinder;
            if (e.bPinnedMin == 0 && u128{e.PlannedSize} < u128{floor} + m_cylinder) {
                e.PlannedSize = Lowest(e);
                e.bPinnedMin = 1;
                return true;
            }
            // The same margin applies at the top: with a maximum of 1000 and 100 sectors per
            // cylinder, 901 is raised to 1000. The 128-bit sum keeps a very large planned size
            // from wrapping past the test.
            if (e.bPinnedMax == 0 && u128{e.PlannedSize} + m_cylinder > e.MaxSize) {
                e.PlannedSize = e.MaxSize;
                e.bPinnedMax = 1;
                return true;
            }
        }
        return false;
    }

    // Steps of one cylinder the entry can take within its limits.
    uint64_t Capacity(const Entry& e, bool grow) const {
        if (e.bResizable == 0) {
            return 0;
        }
        if (grow) {
            // The quotient rounds down, so growth never passes the maximum: from 750 to a maximum
            // of 1000 there are 2 steps of 100.
            return e.MaxSize > e.PlannedSize ? (e.MaxSize - e.PlannedSize) / m_cylinder : 0;
        }
        // Each step leaves more than the minimum (and more than nothing).
        return e.PlannedSize > e.MinSize ? (e.PlannedSize - e.MinSize - 1) / m_cylinder : 0;
    }

    // The caller must keep the steps within Capacity, as no limit is checked here. Moving away
    // from a limit clears its pin, otherwise ResultSize would still return that limit and ignore
    // the cylinders gained or lost.
    void Step(Entry& e, bool grow, uint64_t steps) {
        const u128 change = u128{steps} * m_cylinder;
        if (grow) {
            e.PlannedSize = uint64_t(e.PlannedSize + change);
            e.bPinnedMin = 0;
        } else {
            e.PlannedSize = uint64_t(e.PlannedSize - change);
            e.bPinnedMax = 0;
        }
    }

    CDiskCylindersMap& m_map;
    Entry* m_entries;
    uint32_t m_count;
    Area m_area;
    uint64_t m_cylinder;
    bool m_align;
};

// The size a kept entry gets on the target.
uint64_t ResultSize(const Entry& e, bool proportional, uint64_t perCylinder) {
    // Needs the cylinder count and offset set by Place. Entries that were not scaled keep their
    // size to the sector, even when they are aligned.
    if (!proportional || e.bResizable == 0) {
        return e.Size;
    }
    if (e.bPinnedMin != 0) {
        return Lowest(e);
    }
    if (e.bPinnedMax != 0) {
        return e.MaxSize;
    }
    // An unpinned entry fills its last cylinder to the end: 4 cylinders of 100 sectors with an
    // offset of 10 give 390 sectors.
    return e.CylinderCount * perCylinder - e.Offset;
}

// The last guard before a plan is handed out: partitions in disk order that
// do not overlap and stay inside the area, logical ones inside the extended
// partition and primary ones outside it.
bool PlanIsSound(const DISK_PARTITIONING_FACET* plan, const Area& area) {
    const uint64_t extFirst = plan->ExtendedStart;
    const u128 extEnd = u128{plan->ExtendedStart} + plan->ExtendedSize;
    if (plan->bExtendedPresents != 0 &&
        (plan->ExtendedSize == 0 || extFirst < area.start || extEnd > u128{area.last} + 1)) {
        return false;
    }
    // Starting from the area's first sector lets the overlap test also refuse an entry that begins
    // before the area.
    u128 previousEnd = area.start;
    for (uint32_t i = 0; i < plan->PartitionsNumber; ++i) {
        const Entry& e = plan->Partitions[i];
        const u128 end = u128{e.Start} + e.Size;
        if (e.Size == 0 || e.Start < previousEnd || end > u128{area.last} + 1) {
            return false;
        }
        // Updated before free blocks are skipped, so a partition may not overlap a free block
        // either.
        previousEnd = end;
        if (e.bFreeSpace != 0) {
            continue;
        }
        const bool inside = e.Start >= extFirst && end <= extEnd;
        // Ends are exclusive, so touching is allowed: with an extended partition starting at 1000,
        // a primary one at 500 may have 500 sectors but not 501.
        const bool apart = end <= extFirst || e.Start >= extEnd;
        if (e.bPrimary == 0 ? plan->bExtendedPresents == 0 || !inside
                            : plan->bExtendedPresents != 0 && !apart) {
            return false;
        }
    }
    return true;
}

}  // namespace

void TraceDiskPartitioningFacet(const DISK_PARTITIONING_FACET* facet, api::IBaseLog* log) {
    // A null facet is accepted quietly because the planner traces its source before checking it.
    if (log == nullptr || facet == nullptr) {
        return;
    }
    Trace(log, "PartitionsNumber = %u", facet->PartitionsNumber);
    Trace(log, "bExtendedPresents = %d", facet->bExtendedPresents);
    Trace(log, "ExtendedStart = 0x%llx", (unsigned long long)facet->ExtendedStart);
    Trace(log, "ExtendedSize = 0x%llx", (unsigned long long)facet->ExtendedSize);
    Trace(log, "%-18s %-18s %-10s %-10s", "TotalSectors", "Cylinders", "Heads", "TrackSize");
    Trace(log, "%-18s %-18s %-10s %-10s", "------------------", "------------------", "----------",
          "----------");
    Trace(log, "0x%016llx 0x%016llx 0x%08x 0x%08x",
          (unsigned long long)facet->Geometry.TotalSectors,
          (unsigned long long)facet->Geometry.Cylinders, facet->Geometry.TracksPerCylinder,
          facet->Geometry.SectorsPerTrack);
    Trace(log,
          "Tag              Start              Size               MinSize            MaxSize     "
          "       Prm Fre Frm Rsz FTp CSz");
    Trace(log,
          "---------------- ------------------ ------------------ ------------------ "
          "------------------ --- --- --- --- --- ---");
    for (uint32_t i = 0; i < facet->PartitionsNumber; ++i) {
        const Entry& e = facet->Partitions[i];
        Trace(log,
              "%02x%02x%02x%02x%02x%02x%02x%02x 0x%016llx 0x%016llx 0x%016llx 0x%016llx %3d %3d "
              "%3d %3d %3d %3d",
              e.Tag[0], e.Tag[1], e.Tag[2], e.Tag[3], e.Tag[4], e.Tag[5], e.Tag[6], e.Tag[7],
              (unsigned long long)e.Start, (unsigned long long)e.Size,
              (unsigned long long)e.MinSize, (unsigned long long)e.MaxSize, e.bPrimary,
              e.bFreeSpace, e.bFormatted, e.bResizable, int(e.FsType), int(e.ClusterSize));
    }
}

}  // namespace fdisk

using fdisk::DISK_PARTITIONING_FACET;

// On success *result is a block from mm that passes to the caller. kErrDoesNotFit can come with a
// plan, when some partitions were left out, or with null, when no entry fits, so callers must look
// at both. The source is modified: its planning fields are overwritten, and fixed entries get
// their size and resizable flag changed.
api::Result CopyDisk_CalculatePartitioning(api::IBaseMemoryManager* mm, api::IBaseLog* log,
                                           DISK_PARTITIONING_FACET* source,
                                           bool resizeProportionally, bool autoConvertToFat32,
                                           bool alignPartitions, uint64_t newStart,
                                           uint64_t newSize, const fdisk::_GEOMETRY* geometry,
                                           uint64_t firstUsableSector, uint64_t lastUsableSector,
                                           DISK_PARTITIONING_FACET** result) {
    using namespace fdisk;
    if (log == nullptr) {
        return api::kErrInvalid;
    }
    Trace(log, "CopyDisk_CalculatePartitioning:");
    Trace(log, "[Input parameters]");
    Trace(log, "bResizeProportionaly = %d", int(resizeProportionally));
    Trace(log, "bAutoConvertToFat32 = %d", int(autoConvertToFat32));
    Trace(log, "bAlignPartitions = %d", int(alignPartitions));
    Trace(log, "newStart = 0x%llx", (unsigned long long)newStart);
    Trace(log, "newSize = 0x%llx", (unsigned long long)newSize);
    Trace(log, "dstFirstUsableSector = 0x%llx", (unsigned long long)firstUsableSector);
    Trace(log, "dstLastUsableSector = 0x%llx", (unsigned long long)lastUsableSector);
    Trace(log, "srcDiskPartitioningFacet");
    TraceDiskPartitioningFacet(source, log);

    if (result == nullptr) {
        return Invalid(log);
    }
    *result = nullptr;
    // The sector and cylinder sizes are checked because later steps divide by the cylinder size. A
    // last usable sector below TotalSectors also means that adding 1 to it cannot wrap.
    // Proportional sizes are counted in cylinders, hence the need for alignment.
    if (mm == nullptr || source == nullptr || geometry == nullptr ||
        geometry->BytesPerSector == 0 || SectorsPerCylinder(*geometry) == 0 ||
        (resizeProportionally && !alignPartitions) || firstUsableSector > lastUsableSector ||
        lastUsableSector >= geometry->TotalSectors) {
        return Invalid(log);
    }
    const uint64_t cylinder = SectorsPerCylinder(*geometry);

    // The target area; it must lie inside the usable sectors, whichever end
    // the caller left to default.
    Area area{};
    area.start = newStart != 0 ? newStart : firstUsableSector;
    // Comparing newSize - 1 with the remaining distance avoids a sum that could overflow. With a
    // start of 200 and a last usable sector of 999, a size of 800 is accepted and 801 refused.
    if (area.start < firstUsableSector || area.start > lastUsableSector ||
        (newSize != 0 && newSize - 1 > lastUsableSector - area.start)) {
        return Invalid(log);
    }
    area.last = newSize != 0 ? area.start + (newSize - 1) : lastUsableSector;
    // Runs before the loop that rewrites the entries, so a refused facet is returned unchanged.
    api::Result rc = CheckEntries(source, log);
    if (rc != api::kOk) {
        return rc;
    }
    CDiskCylindersMap map(mm, log);
    rc = map.Initialize(geometry, area.start, area.last);
    if (rc != api::kOk) {
        return rc;
    }
    // Must be read before anything is placed, while the map still points at the first cylinder it
    // can give.
    area.firstCylinder = map.NextFreeCylinder();
    // A cylinder cut off by the end of the area does not count: with 100 sectors per cylinder, a
    // last sector of 999 or of 1049 gives 10.
    area.endCylinder = (area.last + 1) / cylinder;

    const uint32_t count = source->PartitionsNumber;
    for (uint32_t i = 0; i < count; ++i) {
        Entry& e = source->Partitions[i];
        // From here on a fixed entry is handled like any other that cannot be resized, so the
        // planner needs no special case for it.
        if (IsFixed(e)) {
            e.Size = e.MinSize;
            e.bResizable = 0;
        }
        e.FirstCylinder = 0;
        e.CylinderCount = 0;
        e.Offset = 0;
        e.Reserved2 = 0;
        e.PlannedSize = 0;
        // Pins left from an earlier plan of the same facet would make Size use the planned size in
        // place of scaling the entry.
        e.bPinnedMin = 0;
        e.bPinnedMax = 0;
    }

    Planner planner(map, source, area, cylinder, alignPartitions);
    if (resizeProportionally) {
        rc = planner.Size();
    } else {
        // Limits only bound a resize: without one every partition keeps its
        // size, so kept positions cannot grow into a neighbour.
        planner.KeepSizes();
    }
    if (rc == api::kOk) {
        rc = planner.Place();
    }
    if (rc == api::kOk && resizeProportionally) {
        // Balance reads the end of the first placement and changes only sizes and pins; the second
        // placement brings positions and cylinder counts into line with them.
        planner.Balance();
        rc = planner.Place();
    }
    if (rc != api::kOk) {
        return rc;
    }

    // Keeping: partitions that lie inside the area.
    api::Result outcome = api::kOk;
    uint32_t kept = 0;
    // Only the marks of kept entries are written, so the code relies on the buffer starting out as
    // zeros. With no entries the buffer may be empty, and the call ends below with kErrDoesNotFit.
    MemBuf keepMarks(mm, count);
    if (count != 0 && !keepMarks) {
        return LogError(log, api::kErrNoMemory, kSrcAdvPart);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const Entry& e = source->Partitions[i];
        bool fits = false;
        if (e.bFreeSpace != 0 && e.PlannedSize == 0) {
            continue;  // a free block that the plan gave up
        }
        if (alignPartitions) {
            // The cylinder count is tested first, since ResultSize subtracts the offset from it
            // and would wrap for a count of 0.
            fits = e.CylinderCount != 0 &&
                   u128{e.FirstCylinder} + e.CylinderCount <= area.endCylinder &&
                   ResultSize(e, resizeProportionally, cylinder) != 0;
        } else {
            fits = e.Size != 0 && e.Start >= area.start &&
                   u128{e.Start} + e.Size <= u128{area.last} + 1;
        }
        if (fits) {
            keepMarks.get()[i] = 1;
            ++kept;
        } else if (e.bFreeSpace == 0) {
            // A partition left behind is a copy that is not whole.
            Trace(log, "Step4: too small newSize, some partitions could not be copied.");
            outcome = kErrDoesNotFit;
        }
    }
    if (kept == 0) {
        return kErrDoesNotFit;
    }

    MemBuf block(mm, DiskPartitioningFacetSize(kept));
    if (!block) {
        return LogError(log, api::kErrNoMemory, kSrcAdvPart);
    }
    auto* plan = reinterpret_cast<DISK_PARTITIONING_FACET*>(block.get());
    plan->Geometry = *geometry;
    plan->PartitionsNumber = kept;
    uint64_t logicalFirst = 0;
    uint64_t logicalEnd = 0;
    bool anyLogical = false;
    uint32_t out = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (keepMarks.get()[i] == 0) {
            continue;
        }
        const Entry& e = source->Partitions[i];
        Entry& r = plan->Partitions[out++];
        r = e;
        r.Start = e.FirstCylinder * cylinder + e.Offset;
        r.Size = ResultSize(e, resizeProportionally, cylinder);
        // Free blocks do not widen the logical range, though one lying between two logical
        // partitions still ends up inside it.
        if (e.bPrimary == 0 && e.bFreeSpace == 0) {
            if (!anyLogical) {
                logicalFirst = e.FirstCylinder;
            }
            anyLogical = true;
            logicalEnd = e.FirstCylinder + e.CylinderCount;
        }
    }
    if (source->bExtendedPresents != 0) {
        if (alignPartitions) {
            // The cylinders of the logical partitions that were kept: one
            // left behind must not stretch the extended partition past the area.
            if (anyLogical) {
                // Logical partitions in cylinders 3 to 5 and 6 to 9, at 100 sectors each, give a
                // start of 300 and a size of (10 - 3) * 100 = 700. If none was kept, the plan has
                // no extended partition.
                plan->bExtendedPresents = 1;
                plan->ExtendedStart = logicalFirst * cylinder;
                plan->ExtendedSize = (logicalEnd - logicalFirst) * cylinder;
            }
        } else {
            // Where it lies, cut to the area.
            const u128 first =
                source->ExtendedStart > area.start ? source->ExtendedStart : area.start;
            // An extended partition at 900 with 300 sectors, cut to an area of 1000 to 1099,
            // starts at 1000 and has 100 sectors. An empty one is kept as long as part of it lies
            // in the area.
            const u128 end = u128{source->ExtendedStart} + source->ExtendedSize;
            const u128 limit = u128{area.last} + 1;
            const u128 cut = end < limit ? end : limit;
            if (cut > first && (anyLogical || source->ExtendedSize != 0)) {
                plan->bExtendedPresents = 1;
                plan->ExtendedStart = uint64_t(first);
                plan->ExtendedSize = uint64_t(cut - first);
            }
        }
    }
    // The block has not been released to the caller yet, so *result is still null when the plan is
    // refused.
    if (!PlanIsSound(plan, area)) {
        return LogError(log, api::kErrInconsistent, kSrcAdvPart);
    }
    Trace(log, "dstDiskPartitioningFacet");
    TraceDiskPartitioningFacet(plan, log);
    *result = reinterpret_cast<DISK_PARTITIONING_FACET*>(block.release());
    return outcome;
}

// Both results are in sectors counted from firstUsableSector. If even the smallest layout does not
// fit, the call returns kErrDoesNotFit with *minimum set, showing the space needed, while *maximum
// is left unwritten.
api::Result CopyDisk_CalculateMinMaxSize(api::IBaseMemoryManager* mm, api::IBaseLog* log,
                                         const DISK_PARTITIONING_FACET* source,
                                         const fdisk::_GEOMETRY* geometry,
                                         uint64_t firstUsableSector, uint64_t lastUsableSector,
                                         uint64_t* minimum, uint64_t* maximum) {
    using namespace fdisk;
    if (log == nullptr) {
        return api::kErrInvalid;
    }
    if (mm == nullptr || source == nullptr || geometry == nullptr || minimum == nullptr ||
        maximum == nullptr || SectorsPerCylinder(*geometry) == 0 || geometry->BytesPerSector == 0 ||
        firstUsableSector > lastUsableSector || lastUsableSector >= geometry->TotalSectors) {
        return Invalid(log);
    }
    const uint64_t cylinder = SectorsPerCylinder(*geometry);
    api::Result rc = CheckEntries(source, log);
    if (rc != api::kOk) {
        return rc;
    }
    if (source->PartitionsNumber == 0) {
        // The rest of the cylinder that holds the first usable sector.
        const uint64_t rest = cylinder - firstUsableSector % cylinder;
        *minimum = rest;
        *maximum = rest;
        return api::kOk;
    }
    // Two maps run side by side, one placing each entry at its smallest size and the other at its
    // largest.
    CDiskCylindersMap least(mm, log);
    CDiskCylindersMap most(mm, log);
    rc = least.Initialize(geometry, firstUsableSector, lastUsableSector);
    if (rc == api::kOk) {
        rc = most.Initialize(geometry, firstUsableSector, lastUsableSector);
    }
    if (rc != api::kOk) {
        return rc;
    }
    const uint64_t endCylinder = (lastUsableSector + 1) / cylinder;
    bool mostFull = false;
    for (uint32_t i = 0; i < source->PartitionsNumber; ++i) {
        const Entry& e = source->Partitions[i];
        // The sizes the planner can give: fixed, or between the limits.
        uint64_t small = e.Size;
        uint64_t large = e.Size;
        if (IsFixed(e)) {
            small = large = e.MinSize;
        } else if (e.bResizable != 0) {
            small = Lowest(e);
            large = e.MaxSize;
        }
        // Only the small size goes through this: the planner may give up a free block, which
        // lowers the minimum, while the maximum counts the block in full.
        small = DropSingleCylinder(e, small, cylinder);
        rc = least.PlacePartition(e.bPrimary != 0, false, small, nullptr, nullptr, nullptr);
        if (rc != api::kOk) {
            return rc;
        }
        // A failure in the largest layout is not an error. It means that the entries can fill the
        // area, so placing stops there and the maximum becomes the end of the area.
        if (!mostFull && most.NextFreeCylinder() < endCylinder &&
            most.PlacePartition(e.bPrimary != 0, false, large, nullptr, nullptr, nullptr) !=
                api::kOk) {
            mostFull = true;
        }
    }
    const u128 leastEnd = u128{least.NextFreeCylinder()} * cylinder;
    const u128 leastSize = leastEnd - firstUsableSector;
    *minimum = leastSize > UINT64_MAX ? UINT64_MAX : uint64_t(leastSize);
    if (least.NextFreeCylinder() > endCylinder) {
        return kErrDoesNotFit;
    }
    // The end is capped at the last whole cylinder. With end cylinder 10, 100 sectors per cylinder
    // and a first usable sector of 63, the maximum is 1000 - 63 = 937.
    uint64_t mostEnd =
        mostFull || most.NextFreeCylinder() > endCylinder ? endCylinder : most.NextFreeCylinder();
    *maximum = mostEnd * cylinder - firstUsableSector;
    return api::kOk;
}
