// Planning a disk copy onto a target of another size: the planner's cases
// as one table worked out by hand (255 heads x 63 sectors, 16065 sectors a
// cylinder), the smallest target the plan still fits, the refusals, and a
// plan written with sfdisk and checked by it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "fdisk/copy_disk_plan.h"
#include "test_support.h"

namespace {

using fdisk::_GEOMETRY;
using fdisk::DISK_PARTITIONING_ENTRY;
using fdisk::DISK_PARTITIONING_FACET;

// Feeds hand-made partition lists to the disk copy planner and compares the starts, sizes and
// result codes with figures computed by hand. Part describes one partition, Facet lays a list of
// them out as the planner's input structure, and RunPlan calls the planner, copies its answer into
// a Plan and frees it. CopyDisk_CalculateMinMaxSize is tied to the planner by running a plan at
// exactly its limits and one sector below the minimum. The last test hands a plan to sfdisk and
// reads it back. Sizes are in 512-byte sectors throughout, so they are multiplied by 512 where an
// image file is made.
constexpr uint64_t kCyl = 255 * 63;
constexpr uint64_t kGiB = 2097152;  // sectors
constexpr uint64_t kMiB = 2048;
constexpr uint64_t kDisk = 268435456;  // 128 GiB

// Cylinders are rounded down, so the tail of the disk is not counted: 268435456 / 16065 gives
// 16709 and leaves 5371 sectors. The test for zero keeps a geometry without heads or sectors from
// dividing by zero.
_GEOMETRY Geometry(uint64_t total, uint32_t heads = 255, uint32_t sectors = 63) {
    _GEOMETRY g{};
    g.TracksPerCylinder = heads;
    g.SectorsPerTrack = sectors;
    g.BytesPerSector = 512;
    g.TotalSectors = total;
    g.Cylinders = heads * sectors != 0 ? total / (uint64_t{heads} * sectors) : 0;
    return g;
}

// One partition in sectors. A start of 0 serves the aligned plans, which place partitions
// themselves; unaligned plans need real starts. With min and max both 0 the partition carries no
// limits, while equal non-zero values fix its size. The free flag comes last with a default, so
// that the helpers below can leave it out.
struct Part {
    bool primary;
    bool resizable;
    uint64_t start, size, min, max;
    bool free = false;
};

// The short helpers keep the tables readable: P is primary and L logical, both of one given size,
// and an R in front makes them resizable between min and max.
Part P(uint64_t size) {
    return {true, false, 0, size, 0, 0};
}
Part L(uint64_t size) {
    return {false, false, 0, size, 0, 0};
}
Part Rp(uint64_t size, uint64_t min, uint64_t max) {
    return {true, true, 0, size, min, max};
}
Part Rl(uint64_t size, uint64_t min, uint64_t max) {
    return {false, true, 0, size, min, max};
}
// At and AtL carry a start as well, for plans without alignment, where partitions stay where they
// are.
Part At(uint64_t start, uint64_t size) {
    return {true, false, start, size, 0, 0};
}
Part AtL(uint64_t start, uint64_t size) {
    return {false, false, start, size, 0, 0};
}
// Not resizable, yet with equal limits that may differ from the size: a partition of 1 GiB fixed
// at 2 GiB has to grow, which is how the case of growing into the neighbour comes about.
Part AtFixed(uint64_t start, uint64_t size, uint64_t fixed) {
    return {true, false, start, size, fixed, fixed};
}
// A free block goes through the planner like an entry but holds no data, so the plan may drop it
// without kErrDoesNotFit.
Part Free(uint64_t size) {
    return {true, false, 0, size, 0, 0, true};
}

// A facet in 8-byte aligned storage; entry i carries the tag i+1, i+2, ...
class Facet {
public:
    // The storage is made of 64-bit words, so that the cast in get() yields an aligned structure.
    // The byte size is rounded up to whole words by adding 7 before dividing by 8, and one entry
    // more than needed is asked for, so an empty list has storage too. The vector starts zeroed,
    // which leaves fields not set below at 0.
    explicit Facet(const std::vector<Part>& parts, bool extended = false, uint64_t extStart = 0,
                   uint64_t extSize = 0)
        : m_words((fdisk::DiskPartitioningFacetSize(parts.size() + 1) + 7) / 8) {
        DISK_PARTITIONING_FACET* f = get();
        // The source disk is 128 GiB in every test; only the geometry passed to the planner
        // changes with the target.
        f->Geometry = Geometry(kDisk);
        f->PartitionsNumber = uint32_t(parts.size());
        f->bExtendedPresents = extended ? 1 : 0;
        f->ExtendedStart = extStart;
        f->ExtendedSize = extSize;
        for (size_t i = 0; i < parts.size(); ++i) {
            DISK_PARTITIONING_ENTRY& e = f->Partitions[i];
            e.Start = parts[i].start;
            e.Size = parts[i].size;
            e.MinSize = parts[i].min;
            e.MaxSize = parts[i].max;
            e.bPrimary = parts[i].primary ? 1 : 0;
            e.bFreeSpace = parts[i].free ? 1 : 0;
            e.bResizable = parts[i].resizable ? 1 : 0;
            e.FsType = 7;
            e.ClusterSize = 8;
            for (int k = 0; k < 8; ++k) {
                // The first tag byte is the entry's index plus one. Entries can be dropped from a
                // plan, and this byte tells which input a kept entry came from: tag 3 is parts[2].
                e.Tag[k] = uint8_t(i + 1 + k);
            }
            e.PlannedSize = 0xDEAD;  // the planner clears its working fields
        }
    }
    // The pointer is into the vector and is computed afresh on each call; it is good only as long
    // as the Facet lives.
    DISK_PARTITIONING_FACET* get() {
        return reinterpret_cast<DISK_PARTITIONING_FACET*>(m_words.data());
    }

private:
    std::vector<uint64_t> m_words;
};

// Start and size in sectors, with equality and printing so that whole lists can be compared in one
// EXPECT_EQ and shown when they differ.
struct Placed {
    uint64_t start, size;
    bool operator==(const Placed& o) const { return start == o.start && size == o.size; }
};
std::ostream& operator<<(std::ostream& os, const Placed& p) {
    return os << "{" << p.start << ", " << p.size << "}";
}

// A copy of what the planner returned, taken before its memory is freed. hasResult is kept apart
// from rc, because kErrDoesNotFit can come with a partial plan or with none.
struct Plan {
    api::Result rc = 0;
    bool hasResult = false;
    std::vector<Placed> entries;
    std::vector<uint8_t> tags;  // the first tag byte of each kept entry
    std::vector<uint64_t> planned;
    bool extended = false;
    uint64_t extStart = 0, extSize = 0;
};

// The part of the target disk to plan for. Both usable sectors are inclusive, so the last one is
// total - 1 at most. newStart and newSize of 0 leave the choice to the planner, which then uses
// the usable range.
struct Target {
    uint64_t total = kDisk;
    uint64_t firstUsable = 63;
    uint64_t lastUsable = kDisk - 1;
    uint64_t newStart = 0;
    uint64_t newSize = 0;
};

Plan RunPlan(testing_services::EngineServices& svc, Facet& facet, bool proportional, bool align,
             const Target& t) {
    const _GEOMETRY g = Geometry(t.total);
    // The pointer starts out non-null and aimed at something that is no facet. A planner that
    // returned early without clearing it would set hasResult and not pass for one that gave no
    // plan.
    DISK_PARTITIONING_FACET* result = reinterpret_cast<DISK_PARTITIONING_FACET*>(&svc);
    Plan p;
    // The three flags are proportional resizing, conversion to FAT32 and alignment, in this order;
    // conversion stays off in these tests.
    p.rc = CopyDisk_CalculatePartitioning(svc.mm, svc.log, facet.get(), proportional, false, align,
                                          t.newStart, t.newSize, &g, t.firstUsable, t.lastUsable,
                                          &result);
    // The pointer decides here, not rc: a plan that left partitions behind still returns the ones
    // it kept.
    if (result != nullptr) {
        p.hasResult = true;
        EXPECT_EQ(result->Geometry.TotalSectors, t.total);
        for (uint32_t i = 0; i < result->PartitionsNumber; ++i) {
            const DISK_PARTITIONING_ENTRY& e = result->Partitions[i];
            p.entries.push_back({e.Start, e.Size});
            p.tags.push_back(e.Tag[0]);
            p.planned.push_back(e.PlannedSize);
            // Tag bytes rise by one, so the last must be the first plus 7. A tag that was cut
            // short or mixed with another entry's would break this.
            EXPECT_EQ(e.Tag[7], uint8_t(e.Tag[0] + 7)) << "tag copied through";
            EXPECT_EQ(e.Reserved2, 0u);
        }
        p.extended = result->bExtendedPresents != 0;
        p.extStart = result->ExtendedStart;
        p.extSize = result->ExtendedSize;
        // The result belongs to the caller and goes back to the manager that allocated it.
        // Everything needed has been copied by now.
        svc.mm->Free(result);
    }
    return p;
}

// One row of the table. An extSize of 0 means the plan must have no extended partition, and an
// empty expected list means there must be no result at all. The planned sizes are compared only
// when a row gives them.
struct PlanCase {
    const char* name;
    std::vector<Part> parts;
    bool extended;
    bool proportional, align;
    Target target;
    api::Result rc;
    std::vector<Placed> expected;
    std::vector<uint64_t> planned = {};  // checked when given
    uint64_t extStart = 0, extSize = 0;
};

Target FirstUsable(uint64_t first) {
    Target t;
    t.firstUsable = first;
    return t;
}
// newStart stays 0, so the area begins at the first usable sector and runs for newSize sectors.
// Area(1, 3001 * kCyl - 1) thus ends exactly with cylinder 3001.
Target Area(uint64_t first, uint64_t newSize) {
    Target t;
    t.firstUsable = first;
    t.newSize = newSize;
    return t;
}

TEST(CopyDiskPlan, CasesByHand) {
    // Three rules carry most rows. A partition takes whole cylinders counted from the boundary
    // before it, so 1 GiB behind a 63-sector track needs 2097215 / 16065, rounded up to 131. A
    // first usable sector past the first cylinder moves the start to the next boundary: 20000 /
    // 16065 rounds up to 2, sector 32130. A free block counts only its whole cylinders, so kCyl +
    // 100 is one and is given up, while 3 x kCyl is kept and moves what follows from cylinder 26
    // to 29.
    const PlanCase cases[] = {
        // Aligned without resizing: 204800 sectors take 13 cylinders after
        // the first track ((63 + 204800) / 16065 -> 12.75).
        {"first usable 1: offset 63, next partition on a cylinder boundary",
         {P(204800), P(204800)},
         false,
         false,
         true,
         FirstUsable(1),
         api::kOk,
         {{63, 204800}, {13 * kCyl, 204800}}},
        {"first usable 2048: the first partition starts there",
         {P(204800), P(204800)},
         false,
         false,
         true,
         FirstUsable(2048),
         api::kOk,
         {{2048, 204800}, {13 * kCyl, 204800}}},
        {"first usable 20000: the plan starts on cylinder 2",
         {P(204800), P(204800)},
         false,
         false,
         true,
         FirstUsable(20000),
         api::kOk,
         {{2 * kCyl, 204800}, {15 * kCyl, 204800}}},
        {"logical partitions one track into their cylinders, extended area around them",
         {P(204800), L(204800), L(204800)},
         true,
         false,
         true,
         FirstUsable(63),
         api::kOk,
         {{63, 204800}, {13 * kCyl + 63, 204800}, {26 * kCyl + 63, 204800}},
         {},
         13 * kCyl,
         26 * kCyl},
        // 10 and 30 GiB on 80 GiB from sector 1: 10443 whole cylinders,
        // 167766795 sectors, less the 63 of the first track: ratio
        // 167766732 / 83886080. Planned 41941683 and 125825049 = 3 x 41941683
        // take 2611 + 7833 = 10444 cylinders; balancing takes one back from
        // the first, whose size then ends its 2610th cylinder.
        {"two resizable partitions keep the ratio 1 : 3",
         {Rp(10 * kGiB, kGiB, 100 * kGiB), Rp(30 * kGiB, kGiB, 100 * kGiB)},
         false,
         true,
         true,
         Area(1, 80 * kGiB),
         api::kOk,
         {{63, 2610 * kCyl - 63}, {2610 * kCyl, 7833 * kCyl}},
         {41941683 - kCyl, 125825049}},
        // 20 GiB from sector 1: 2610 cylinders. The first one falls to about
        // 5 GiB, under its 8 GiB minimum: pinned at 8 GiB in 1045 cylinders,
        // the second gets the remaining 1565.
        {"a resizable partition under its minimum is pinned there",
         {Rp(10 * kGiB, 8 * kGiB, 100 * kGiB), Rp(30 * kGiB, kGiB, 100 * kGiB)},
         false,
         true,
         true,
         Area(1, 20 * kGiB),
         api::kOk,
         {{63, 8 * kGiB}, {1045 * kCyl, 1565 * kCyl}}},
        // Equal limits: exactly 5 GiB (653 cylinders) whatever the ratio; the
        // other takes the remaining 9790 of 10443.
        {"equal minimum and maximum keep that size",
         {Rp(10 * kGiB, 5 * kGiB, 5 * kGiB), Rp(30 * kGiB, kGiB, 100 * kGiB)},
         false,
         true,
         true,
         Area(1, 80 * kGiB),
         api::kOk,
         {{63, 5 * kGiB}, {653 * kCyl, 9790 * kCyl}}},
        {"the maximum caps a partition; the rest goes to the other",
         {Rp(10 * kGiB, kGiB, 12 * kGiB), Rp(10 * kGiB, kGiB, 100 * kGiB)},
         false,
         true,
         true,
         Area(1, 80 * kGiB),
         api::kOk,
         // 12 GiB after 63 sectors: 1567 cylinders; 10443 - 1567 = 8876.
         {{63, 12 * kGiB}, {1567 * kCyl, 8876 * kCyl}}},
        // Ratio exactly 1: each size ends 5355 sectors into a cylinder, so the
        // three take 3003 cylinders of 3001; the first two give one back each.
        {"balancing takes cylinders round-robin",
         {Rp(1000 * kCyl + 5292, kMiB, 100 * kGiB), Rp(1000 * kCyl + 5355, kMiB, 100 * kGiB),
          Rp(1000 * kCyl + 5355, kMiB, 100 * kGiB)},
         false,
         true,
         true,
         Area(1, 3001 * kCyl - 1),
         api::kOk,
         {{63, 1000 * kCyl - 63}, {1000 * kCyl, 1000 * kCyl}, {2000 * kCyl, 1001 * kCyl}},
         {999 * kCyl + 5292, 999 * kCyl + 5355, 1000 * kCyl + 5355}},
        // Two cylinders less the first track: the proportional size is under
        // two cylinders, so the partition is pinned at its 100 sectors in one
        // cylinder; balancing grows it back into the second.
        {"balancing grows a partition pinned at its minimum",
         {Rp(kGiB, 100, 10 * kGiB)},
         false,
         true,
         true,
         Area(63, 2 * kCyl - 63),
         api::kOk,
         {{63, 2 * kCyl - 63}},
         {100 + kCyl}},
        {"without alignment partitions stay where they are",
         {At(2048, kGiB), At(2048 + 2 * kGiB, kGiB)},
         false,
         false,
         false,
         FirstUsable(2048),
         api::kOk,
         {{2048, kGiB}, {2048 + 2 * kGiB, kGiB}}},
        {"without alignment a partition past the area is left behind, and said so",
         {At(2048, kGiB), At(2048 + 2 * kGiB, kGiB)},
         false,
         false,
         false,
         Area(2048, 2 * kGiB),
         fdisk::kErrDoesNotFit,
         {{2048, kGiB}}},
        // 3 GiB from sector 1: 391 whole cylinders; 1 GiB takes 131.
        {"more partitions than fit: the ones that fit, and kErrDoesNotFit",
         {P(kGiB), P(kGiB), P(kGiB), P(kGiB), P(kGiB)},
         false,
         false,
         true,
         Area(1, 3 * kGiB),
         fdisk::kErrDoesNotFit,
         {{63, kGiB}, {131 * kCyl, kGiB}}},
        {"resizing cannot go under the minimums either",
         {Rp(kGiB, kGiB, 2 * kGiB), Rp(kGiB, kGiB, 2 * kGiB), Rp(kGiB, kGiB, 2 * kGiB)},
         false,
         true,
         true,
         Area(1, 3 * kGiB),
         fdisk::kErrDoesNotFit,
         {{63, kGiB}, {131 * kCyl, kGiB}}},
        {"a free block of one cylinder is given up, a bigger one kept",
         {P(204800), Free(kCyl + 100), P(204800), Free(3 * kCyl), P(204800)},
         false,
         false,
         true,
         FirstUsable(63),
         api::kOk,
         {{63, 204800}, {13 * kCyl, 204800}, {26 * kCyl, 3 * kCyl}, {29 * kCyl, 204800}}},
        {"without alignment overlapping partitions are no layout",
         {At(2048, 2 * kGiB), At(2048 + kGiB, kGiB)},
         false,
         false,
         false,
         FirstUsable(2048),
         api::kErrInconsistent,
         {}},
        {"without alignment a fixed size may not grow into the neighbour",
         {AtFixed(2048, kGiB, 2 * kGiB), At(2048 + kGiB, kGiB)},
         false,
         false,
         false,
         FirstUsable(2048),
         api::kErrInconsistent,
         {}},
        {"proportional resizing without alignment is refused",
         {Rp(10 * kGiB, kGiB, 100 * kGiB)},
         false,
         true,
         false,
         FirstUsable(63),
         api::kErrInvalid,
         {}},
        {"no partitions: nothing to keep",
         {},
         false,
         true,
         true,
         FirstUsable(63),
         fdisk::kErrDoesNotFit,
         {}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_services::EngineServices svc(false);
        Facet facet(c.parts, c.extended);
        const Plan p = RunPlan(svc, facet, c.proportional, c.align, c.target);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.entries, c.expected);
        // A refused layout must give no plan, and so must an empty one, although kErrDoesNotFit
        // elsewhere comes with the partitions that did fit.
        EXPECT_EQ(p.hasResult, !c.expected.empty());
        if (!c.planned.empty()) {
            EXPECT_EQ(p.planned, c.planned);
        }
        // Compared in every row, so a plan without logical partitions must also report start and
        // size 0 for the extended area.
        EXPECT_EQ(p.extended, c.extSize != 0);
        EXPECT_EQ(p.extStart, c.extStart);
        EXPECT_EQ(p.extSize, c.extSize);
        // A partial plan looks like a good one to a caller that ignores rc, so the log has to name
        // the loss as well.
        if (c.rc == fdisk::kErrDoesNotFit && p.hasResult) {
            EXPECT_TRUE(
                svc.Logged("Step4: too small newSize, some partitions could not be copied."));
        }
    }
}

TEST(CopyDiskPlan, LeftBehindLogicalPartitionsShrinkTheExtendedArea) {
    testing_services::EngineServices svc(false);
    // 1 GiB takes 131 cylinders, a logical one too (one track in): on 300
    // whole cylinders the third partition cannot follow.
    Facet facet({P(kGiB), L(kGiB), L(kGiB)}, true);
    // The area ends exactly with cylinder 300. Three times 131 would be 393, so two partitions
    // stay and take 262.
    const Plan p = RunPlan(svc, facet, false, true, Area(63, 300 * kCyl - 63));
    EXPECT_EQ(p.rc, fdisk::kErrDoesNotFit);
    ASSERT_EQ(p.entries.size(), 2u);
    EXPECT_TRUE(p.extended);
    // The extended area starts on the boundary behind the primary partition, not at the logical
    // one, whose first track belongs to it. It covers one logical partition's 131 cylinders
    // instead of the 262 for both.
    EXPECT_EQ(p.extStart, 131 * kCyl);
    EXPECT_EQ(p.extSize, 131 * kCyl);
}

TEST(CopyDiskPlan, WithoutAlignmentTheExtendedPartitionIsCutToTheArea) {
    testing_services::EngineServices svc(false);
    // Extended from 2099200 for 3 GiB; the second logical partition ends at
    // 6293630, past the 3 GiB area from 2048 (last sector 6293503).
    const uint64_t ext = 2048 + kGiB;
    Facet facet({At(2048, kGiB), AtL(ext + 63, kGiB), AtL(ext + kGiB + 126, kGiB)}, true, ext,
                3 * kGiB);
    // Nothing moves without alignment, so the second logical partition cannot be shifted to fit
    // and is left behind.
    const Plan p = RunPlan(svc, facet, false, false, Area(2048, 3 * kGiB));
    EXPECT_EQ(p.rc, fdisk::kErrDoesNotFit);
    EXPECT_EQ(p.entries, (std::vector<Placed>{{2048, kGiB}, {ext + 63, kGiB}}));
    EXPECT_TRUE(p.extended);
    EXPECT_EQ(p.extStart, ext);
    // The extended partition keeps its start and ends with the area: 6293504 - 2099200 = 4194304
    // sectors, 2 GiB instead of 3.
    EXPECT_EQ(p.extSize, 2048 + 3 * kGiB - ext);

    // A logical partition outside the extended one it claims is no layout.
    Facet outside({At(2048, kGiB), AtL(ext + 63, kGiB)}, true, ext, kGiB);
    const Plan q = RunPlan(svc, outside, false, false, FirstUsable(2048));
    EXPECT_EQ(q.rc, api::kErrInconsistent);
    EXPECT_FALSE(q.hasResult);
}

// Each row breaks one rule, and the structure it starts from is otherwise good. Planner and limit
// calculation have to give the same code for the same bad facet or geometry, so that a caller
// cannot get limits for something the planner then refuses.
TEST(CopyDiskPlan, RefusesBadInput) {
    testing_services::EngineServices svc(false);
    const _GEOMETRY good = Geometry(kDisk);
    _GEOMETRY noHeads = good;
    noHeads.TracksPerCylinder = 0;
    _GEOMETRY noSectorSize = good;
    noSectorSize.BytesPerSector = 0;
    _GEOMETRY wrapping = good;  // 65536 x 65536: 0 in 32 bits, 2^32 sectors a cylinder
    wrapping.TracksPerCylinder = 65536;
    wrapping.SectorsPerTrack = 65536;

    // newStart and newSize belong to the planner only; first and last are the usable range that
    // both functions take.
    struct Bad {
        const char* name;
        const _GEOMETRY* geometry;
        std::vector<Part> parts;
        bool extended;
        uint64_t newStart, newSize, first, last;
        api::Result rc;
    };
    const uint64_t last = kDisk - 1;
    // In the rows on the area, 100 + last and 63 + last both end past the last usable sector, the
    // second through the default start. The last row is no bad input: its cylinder has 2^32
    // sectors against 2^28 on the disk, so not one whole cylinder fits, and the code is
    // kErrDoesNotFit instead of kErrInvalid.
    const Bad bad[] = {
        {"no geometry", nullptr, {P(kGiB)}, false, 0, 0, 63, last, api::kErrInvalid},
        {"zero heads", &noHeads, {P(kGiB)}, false, 0, 0, 63, last, api::kErrInvalid},
        {"zero sector size", &noSectorSize, {P(kGiB)}, false, 0, 0, 63, last, api::kErrInvalid},
        {"area past the last usable sector",
         &good,
         {P(kGiB)},
         false,
         100,
         last,
         63,
         last,
         api::kErrInvalid},
        {"default start plus size past the usable end",
         &good,
         {P(kGiB)},
         false,
         0,
         last,
         63,
         last,
         api::kErrInvalid},
        {"start before the first usable sector",
         &good,
         {P(kGiB)},
         false,
         10,
         0,
         63,
         last,
         api::kErrInvalid},
        {"last usable sector off the disk",
         &good,
         {P(kGiB)},
         false,
         0,
         0,
         63,
         kDisk,
         api::kErrInvalid},
        {"first usable after the last",
         &good,
         {P(kGiB)},
         false,
         0,
         0,
         5000,
         4999,
         api::kErrInvalid},
        {"minimum above maximum",
         &good,
         {Rp(kGiB, 2 * kGiB, kGiB)},
         false,
         0,
         0,
         63,
         last,
         api::kErrInvalid},
        {"resizable without a maximum",
         &good,
         {Rp(kGiB, 0, 0)},
         false,
         0,
         0,
         63,
         last,
         api::kErrInvalid},
        {"a partition without sectors",
         &good,
         {P(kGiB), P(0)},
         false,
         0,
         0,
         63,
         last,
         api::kErrInvalid},
        {"logical partitions without an extended one",
         &good,
         {P(kGiB), L(kGiB)},
         false,
         0,
         0,
         63,
         last,
         api::kErrInvalid},
        {"logical partitions split by a primary one",
         &good,
         {L(kGiB), P(kGiB), L(kGiB)},
         true,
         0,
         0,
         63,
         last,
         api::kErrInvalid},
        {"a cylinder beyond 32 bits is a cylinder, not zero",
         &wrapping,
         {P(kGiB)},
         false,
         0,
         0,
         63,
         last,
         fdisk::kErrDoesNotFit},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        Facet facet(b.parts, b.extended);
        DISK_PARTITIONING_FACET* result = facet.get();  // must be cleared
        EXPECT_EQ(CopyDisk_CalculatePartitioning(svc.mm, svc.log, facet.get(), true, false, true,
                                                 b.newStart, b.newSize, b.geometry, b.first, b.last,
                                                 &result),
                  b.rc);
        // Checked for kErrDoesNotFit too: in the last row no partition fits, so there is no
        // partial plan to return.
        EXPECT_EQ(result, nullptr);
        uint64_t min = 0, max = 0;
        // The limit calculation takes no start or size. Rows that are bad only in these would be
        // good input for it, so they are passed over.
        if (b.newStart == 0 && b.newSize == 0) {
            EXPECT_EQ(CopyDisk_CalculateMinMaxSize(svc.mm, svc.log, facet.get(), b.geometry,
                                                   b.first, b.last, &min, &max),
                      b.rc);
        }
    }
    // No log, no facet, no result pointer.
    Facet facet({P(kGiB)});
    // From here on the arguments are good except for one null pointer in each call. The facet is
    // valid, so kErrInvalid can only come from that pointer.
    DISK_PARTITIONING_FACET* result = nullptr;
    EXPECT_EQ(CopyDisk_CalculatePartitioning(svc.mm, nullptr, facet.get(), false, false, true, 0, 0,
                                             &good, 63, last, &result),
              api::kErrInvalid);
    EXPECT_EQ(CopyDisk_CalculatePartitioning(svc.mm, svc.log, nullptr, false, false, true, 0, 0,
                                             &good, 63, last, &result),
              api::kErrInvalid);
    EXPECT_EQ(CopyDisk_CalculatePartitioning(svc.mm, svc.log, facet.get(), false, false, true, 0, 0,
                                             &good, 63, last, nullptr),
              api::kErrInvalid);
    uint64_t min = 0, max = 0;
    EXPECT_EQ(
        CopyDisk_CalculateMinMaxSize(svc.mm, nullptr, facet.get(), &good, 63, last, &min, &max),
        api::kErrInvalid);
    EXPECT_EQ(
        CopyDisk_CalculateMinMaxSize(svc.mm, svc.log, facet.get(), &good, 63, last, nullptr, &max),
        api::kErrInvalid);
}

// Without partitions nothing can grow or shrink, so smallest and largest size are the same. The
// result is a size and not an end sector, and so it gets smaller as the first usable sector moves
// towards the next cylinder boundary.
TEST(CopyDiskMinMax, EmptyFacetIsTheRestOfTheFirstCylinder) {
    testing_services::EngineServices svc(false);
    const _GEOMETRY g = Geometry(kDisk);
    struct Row {
        uint64_t first, expected;
    };
    // 16065 - 1, 16065 - 2048, and from 20000 to the end of cylinder 1.
    for (const Row& r : {Row{1, 16064}, Row{2048, 14017}, Row{20000, 12130}}) {
        Facet facet({});
        uint64_t min = 0, max = 0;
        EXPECT_EQ(CopyDisk_CalculateMinMaxSize(svc.mm, svc.log, facet.get(), &g, r.first, kDisk - 1,
                                               &min, &max),
                  api::kOk);
        EXPECT_EQ(min, r.expected) << r.first;
        EXPECT_EQ(max, r.expected) << r.first;
    }
}

TEST(CopyDiskMinMax, LimitsByHand) {
    testing_services::EngineServices svc(false);
    const _GEOMETRY g = Geometry(kDisk);
    // Smallest: 1 GiB after the first track (131 cylinders), 2 GiB fixed
    // (262), 100 MiB logical one track in (13): 406 cylinders less 63.
    // Largest: 20 GiB (2611), 2 GiB (262), 50 GiB (6528): 9401 cylinders.
    Facet facet({Rp(10 * kGiB, kGiB, 20 * kGiB), Rp(5 * kGiB, 2 * kGiB, 2 * kGiB),
                 Rl(5 * kGiB, 100 * kMiB, 50 * kGiB)},
                true);
    uint64_t min = 0, max = 0;
    ASSERT_EQ(
        CopyDisk_CalculateMinMaxSize(svc.mm, svc.log, facet.get(), &g, 63, kDisk - 1, &min, &max),
        api::kOk);
    // The sum is in whole cylinders from sector 0, but the area starts at sector 63, so these
    // sectors come off. The same holds for the maximum.
    EXPECT_EQ(min, 406 * kCyl - 63);
    EXPECT_EQ(max, 9401 * kCyl - 63);

    // Two fixed 100 GiB partitions on 128 GiB: 26110 cylinders of 16709.
    Facet big({Rp(kGiB, 100 * kGiB, 100 * kGiB), Rp(kGiB, 100 * kGiB, 100 * kGiB)});
    // Cleared so that the values of the facet before cannot pass for new ones.
    min = max = 0;
    EXPECT_EQ(
        CopyDisk_CalculateMinMaxSize(svc.mm, svc.log, big.get(), &g, 1, kDisk - 1, &min, &max),
        fdisk::kErrDoesNotFit);
    // The minimum is reported even though it does not fit. 100 GiB takes 13055 cylinders, twice
    // that is 26110, and the area starts at sector 1.
    EXPECT_EQ(min, 26110 * kCyl - 1);

    // The largest area is the usable one when the maximums pass it.
    Facet huge({Rp(kGiB, kGiB, 1000 * kGiB)});
    ASSERT_EQ(
        CopyDisk_CalculateMinMaxSize(svc.mm, svc.log, huge.get(), &g, 63, kDisk - 1, &min, &max),
        api::kOk);
    EXPECT_EQ(min, 131 * kCyl - 63);
    // 16709 is the number of whole cylinders on the disk; the 5371 sectors behind them are not
    // offered.
    EXPECT_EQ(max, 16709 * kCyl - 63);
}

// The minimum is the smallest area on which the aligned, proportional plan
// still keeps every partition: one sector less and one is left behind.
TEST(CopyDiskMinMax, MinimumIsTheSmallestTargetThatKeepsAll) {
    // A partition list with the first usable sector of its target. The list is turned into a new
    // Facet for each call, so no run sees what an earlier one left in the structure.
    struct Layout {
        const char* name;
        std::vector<Part> parts;
        bool extended;
        uint64_t firstUsable;
    };
    // The layouts mix what makes the rounding hard. In the last one, 2 x kCyl - 63 behind the
    // first track fills exactly two cylinders, 2 x kCyl + 1 spills one sector into a third, and 5
    // x kCyl fits exactly: 2 + 3 + 5 = 10 cylinders. An error of one sector in either function
    // shows up here.
    const Layout layouts[] = {
        {"mixed",
         {Rp(10 * kGiB, kGiB, 20 * kGiB), Rp(5 * kGiB, 2 * kGiB, 2 * kGiB),
          Rl(5 * kGiB, 100 * kMiB, 50 * kGiB)},
         true,
         63},
        {"first usable 2048",
         {Rp(30 * kGiB, 3 * kGiB, 60 * kGiB), Rp(kGiB, kMiB, 10 * kGiB)},
         false,
         2048},
        {"fixed and logical",
         {P(700 * kMiB), Rl(4 * kGiB, 3 * kGiB, 8 * kGiB), L(kGiB),
          Rl(9 * kGiB, 20 * kMiB, 9 * kGiB)},
         true,
         1},
        {"no minimum", {Rp(kGiB, 0, 2 * kGiB), Rp(3 * kGiB, 0, 6 * kGiB)}, false, 63},
        {"free blocks",
         {P(kGiB), Free(kCyl + 5), Rp(2 * kGiB, kGiB, 4 * kGiB), Free(4 * kCyl), P(kMiB)},
         false,
         63},
        {"minimums near whole cylinders",
         {Rp(8 * kGiB, 2 * kCyl - 63, 10 * kGiB), Rp(8 * kGiB, 2 * kCyl + 1, 10 * kGiB),
          Rp(8 * kGiB, 5 * kCyl, 10 * kGiB)},
         false,
         63},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        testing_services::EngineServices svc(false);
        const _GEOMETRY g = Geometry(kDisk);
        // Free blocks are not counted, since a plan on the smallest area may drop them and still
        // keep every partition.
        size_t partitions = 0;
        for (const Part& part : l.parts) {
            partitions += part.free ? 0 : 1;
        }
        Facet facet(l.parts, l.extended);
        uint64_t min = 0, max = 0;
        ASSERT_EQ(CopyDisk_CalculateMinMaxSize(svc.mm, svc.log, facet.get(), &g, l.firstUsable,
                                               kDisk - 1, &min, &max),
                  api::kOk);
        ASSERT_LE(min, max);
        // Goes from the first tag byte of each kept entry back to its line in the list; the byte
        // is the index plus one, so 1 comes off.
        auto partitionsKept = [&](const Plan& p) {
            size_t kept = 0;
            for (uint8_t tag : p.tags) {
                kept += l.parts[tag - 1].free ? 0 : 1;
            }
            return kept;
        };
        // Both limits have to work as sizes for the planner, not just the smaller one.
        for (uint64_t size : {min, max}) {
            Facet copy(l.parts, l.extended);
            const Plan p = RunPlan(svc, copy, true, true, Area(l.firstUsable, size));
            EXPECT_EQ(p.rc, api::kOk) << size;
            EXPECT_EQ(partitionsKept(p), partitions) << size;
        }
        Facet copy(l.parts, l.extended);
        // One sector less costs a whole cylinder: for the first layout 406 x 16065 - 64 sectors
        // from sector 63 leave 405 whole cylinders, and some partition no longer fits.
        const Plan p = RunPlan(svc, copy, true, true, Area(l.firstUsable, min - 1));
        EXPECT_EQ(p.rc, fdisk::kErrDoesNotFit);
        EXPECT_LT(partitionsKept(p), partitions);
    }
}

// The trace is compared line by line down to the column widths, so a change to the format must be
// made here as well. The hex values are those of the input: 40 GiB is 83886080 sectors or
// 0x5000000, 11 GiB is 0x1600000, and 1 GiB + 63 is 0x20003f. The cylinder count 16709 appears as
// 0x4145.
TEST(CopyDiskPlan, TracesInputAndResult) {
    testing_services::EngineServices svc(false);
    Facet facet({Rp(10 * kGiB, kGiB, 100 * kGiB), L(kGiB)}, true, 11 * kGiB, kGiB + 63);
    const Plan p = RunPlan(svc, facet, true, true, Area(63, 40 * kGiB));
    ASSERT_EQ(p.rc, api::kOk);
    for (const char* line : {
             "CopyDisk_CalculatePartitioning:",
             "[Input parameters]",
             "bResizeProportionaly = 1",
             "bAutoConvertToFat32 = 0",
             "bAlignPartitions = 1",
             "newStart = 0x0",
             "newSize = 0x5000000",
             "dstFirstUsableSector = 0x3f",
             "dstLastUsableSector = 0xfffffff",
             "srcDiskPartitioningFacet",
             "PartitionsNumber = 2",
             "bExtendedPresents = 1",
             "ExtendedStart = 0x1600000",
             "ExtendedSize = 0x20003f",
             "TotalSectors       Cylinders          Heads      TrackSize ",
             "------------------ ------------------ ---------- ----------",
             "0x0000000010000000 0x0000000000004145 0x000000ff 0x0000003f",
             "Tag              Start              Size               MinSize            MaxSize  "
             "          Prm Fre Frm Rsz FTp CSz",
             "---------------- ------------------ ------------------ ------------------ "
             "------------------ --- --- --- --- --- ---",
             "0102030405060708 0x0000000000000000 0x0000000001400000 0x0000000000200000 "
             "0x000000000c800000   1   0   0   1   7   8",
             "0203040506070809 0x0000000000000000 0x0000000000200000 0x0000000000000000 "
             "0x0000000000000000   0   0   0   0   7   8",
             "dstDiskPartitioningFacet",
         }) {
        EXPECT_TRUE(svc.Logged(line)) << line << "\n" << svc.Lines();
    }
    // The planned logical partition: one track into the cylinder after the first.
    ASSERT_EQ(p.entries.size(), 2u);
    char text[128];
    // The start is taken from the returned plan and not written out, so this checks that the trace
    // and the result agree. The cast is needed because uint64_t is not unsigned long long on every
    // platform.
    std::snprintf(text, sizeof text, "0203040506070809 0x%016llx 0x0000000000200000",
                  (unsigned long long)p.entries[1].start);
    EXPECT_TRUE(svc.Logged(text)) << text;
}

// A memory manager that refuses the allocation numbered `refuse`.
class RefusingMemory : public api::IBaseMemoryManager {
public:
    // The inner manager does the work and is not owned; it has to outlive this object. A number
    // beyond the last allocation refuses nothing.
    RefusingMemory(api::IBaseMemoryManager* inner, int refuse) : m_inner(inner), m_refuse(refuse) {}
    void* Memset(void* d, int v, size_t n) override { return m_inner->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return m_inner->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return m_inner->Memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return m_inner->Memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        // The count is compared before it goes up, so the first allocation is number 0. A refused
        // call is counted too, and the ones after it succeed again, which exercises the cleanup
        // after a single failure.
        return m_calls++ == m_refuse ? nullptr : m_inner->Malloc(size, flags);
    }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        // Forwards to the overload above, so that an allocation made through either form is
        // counted once and in one sequence.
        return Malloc(size, flags);
    }
    void Free(void* block) override { m_inner->Free(block); }
    // Does nothing, since the inner manager is still needed by the services it came from.
    void Destroy() override {}
    int calls() const { return m_calls; }

private:
    api::IBaseMemoryManager* m_inner;
    int m_refuse;
    int m_calls = 0;
};

TEST(CopyDiskPlan, EveryRefusedAllocationIsReportedAndNothingLeaks) {
    const _GEOMETRY g = Geometry(kDisk);
    // The loop has no end condition of its own, because the number of allocations is the planner's
    // affair. Each round refuses the next one, with new services and a new facet, until a round
    // gets through without a refusal.
    for (int refuse = 0;; ++refuse) {
        SCOPED_TRACE(refuse);
        testing_services::EngineServices svc(false);
        RefusingMemory mm(svc.mm, refuse);
        Facet facet({Rp(10 * kGiB, kGiB, 100 * kGiB), L(kGiB)}, true);
        DISK_PARTITIONING_FACET* result = nullptr;
        const api::Result rc = CopyDisk_CalculatePartitioning(
            &mm, svc.log, facet.get(), true, false, true, 0, 0, &g, 63, kDisk - 1, &result);
        // Fewer calls than the number to refuse means nothing was refused, so this run must
        // succeed. With two allocations, rounds 0 and 1 fail and round 2 ends here.
        if (refuse >= mm.calls()) {
            ASSERT_EQ(rc, api::kOk);
            ASSERT_NE(result, nullptr);
            // RefusingMemory passed the allocation on to svc.mm, so the block can go straight back
            // there.
            svc.mm->Free(result);
            EXPECT_GE(refuse, 2) << "the map, the marks and the result come from the manager";
            break;
        }
        // A refused allocation has its own code and is never reported as bad input or as a plan
        // that does not fit; the caller gets no half-made plan either.
        EXPECT_EQ(rc, api::kErrNoMemory);
        EXPECT_EQ(result, nullptr);
    }
}

// sfdisk's dump: "<device>N : start=S, size=N, type=T".
uint64_t NumberAfter(const std::string& line, const char* key) {
    const size_t at = line.find(key);
    // stoull skips the blanks sfdisk pads its numbers with and stops at the comma. A missing key
    // gives UINT64_MAX, which is no sector of these plans, so the comparison fails and shows the
    // dump instead of throwing.
    return at == std::string::npos ? UINT64_MAX : std::stoull(line.substr(at + std::strlen(key)));
}

// Collects start, size and type in the order of the dump, which is that of the partition numbers.
// The device name is left out, so the list can be compared with one that knows nothing of the
// image's path.
std::vector<std::pair<Placed, std::string>> SfdiskEntries(const std::string& dump) {
    std::vector<std::pair<Placed, std::string>> out;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        const size_t type = line.find("type=");
        // Header lines such as "label: dos" have neither key and are skipped.
        if (line.find("start=") == std::string::npos || type == std::string::npos) {
            continue;
        }
        // Five characters skip "type=" itself. The value ends at a comma or blank, so "83,
        // bootable" gives "83"; without either, find_first_of returns npos and the rest of the
        // line is taken.
        const std::string name = line.substr(type + 5);
        out.push_back({{NumberAfter(line, "start="), NumberAfter(line, "size=")},
                       name.substr(0, name.find_first_of(", "))});
    }
    return out;
}

// sfdisk acts as a second opinion on the plan: it refuses or moves partitions that overlap, leave
// the extended one or give a logical one no room for its EBR. Resizing and alignment are both on,
// and newStart and newSize are 0, so the plan may use the whole target.
TEST(CopyDiskPlan, PlanWrittenBySfdiskPassesItsCheck) {
    ORV_REQUIRE_TOOL("sfdisk");
    struct Run {
        const char* name;
        uint64_t total;
    };
    // Onto a smaller and onto a larger disk than the 16 GiB of the partitions.
    for (const Run& run : {Run{"shrink", 10 * kGiB}, Run{"grow", 24 * kGiB}}) {
        SCOPED_TRACE(run.name);
        testing_services::EngineServices svc(false);
        // Two primaries followed by three logicals, with resizable and fixed ones in both groups.
        // The minimums add up to about 3 GiB, so all five fit on the 10 GiB target too.
        Facet facet(
            {Rp(6 * kGiB, kGiB, 12 * kGiB), P(512 * kMiB), Rl(5 * kGiB, 256 * kMiB, 8 * kGiB),
             L(kGiB), Rl(3 * kGiB, 300 * kMiB, 3 * kGiB)},
            true);
        Target t;
        t.total = run.total;
        t.firstUsable = 63;
        // The last sector is inclusive, hence one less than the total.
        t.lastUsable = run.total - 1;
        DISK_PARTITIONING_FACET* result = nullptr;
        const _GEOMETRY g = Geometry(run.total);
        ASSERT_EQ(CopyDisk_CalculatePartitioning(svc.mm, svc.log, facet.get(), true, false, true, 0,
                                                 0, &g, t.firstUsable, t.lastUsable, &result),
                  api::kOk);
        ASSERT_NE(result, nullptr);
        // A plan that dropped a partition would still be a valid table for sfdisk, so the count is
        // checked first.
        ASSERT_EQ(result->PartitionsNumber, 5u);
        ASSERT_TRUE(result->bExtendedPresents);

        // Primaries, the extended partition, then the logical ones.
        std::vector<std::pair<Placed, std::string>> expected;
        std::string script = "label: dos\nunit: sectors\n\n";
        // Script and expected list grow together, which keeps them in the same order for the
        // comparison at the end.
        auto add = [&](uint64_t start, uint64_t size, const char* type) {
            script += "start=" + std::to_string(start) + ", size=" + std::to_string(size) +
                      ", type=" + type + "\n";
            expected.push_back({{start, size}, type});
        };
        // Two passes with the extended partition between them. The primaries take numbers 1 and 2
        // and the extended one 3, and it has to exist before sfdisk can put logical partitions,
        // numbered from 5, inside it.
        for (uint32_t i = 0; i < result->PartitionsNumber; ++i) {
            if (result->Partitions[i].bPrimary) {
                add(result->Partitions[i].Start, result->Partitions[i].Size, "83");
            }
        }
        add(result->ExtendedStart, result->ExtendedSize, "5");
        for (uint32_t i = 0; i < result->PartitionsNumber; ++i) {
            if (!result->Partitions[i].bPrimary) {
                add(result->Partitions[i].Start, result->Partitions[i].Size, "83");
            }
        }
        svc.mm->Free(result);

        plat::testing::TempDir dir;
        const std::string image = dir / "target.img";
        const std::string scriptPath = dir / "plan.sfdisk";
        // MakeImage takes bytes and the plan is in sectors.
        ASSERT_TRUE(fdisk_test::MakeImage(image, run.total * 512));
        ASSERT_TRUE(plat::testing::WriteFile(scriptPath, script));
        // The target is a plain file, so sfdisk is told not to check whether the disk is in use
        // and not to inform the kernel about the new table.
        fdisk_test::ToolResult write = fdisk_test::Shell(
            fdisk_test::Tool("sfdisk") + " --no-reread --no-tell-kernel " +
            plat::testing::Quote(image) + " < " + plat::testing::Quote(scriptPath));
        ASSERT_EQ(write.status, 0) << script << write.out;
        fdisk_test::ToolResult verify =
            fdisk_test::Shell(fdisk_test::Tool("sfdisk") + " -V " + plat::testing::Quote(image));
        // The script is shown on failure, since it holds the plan that sfdisk objected to.
        EXPECT_EQ(verify.status, 0) << script << verify.out;
        std::string dump;
        ASSERT_EQ(plat::testing::RunShellStdout(
                      fdisk_test::Tool("sfdisk") + " -d " + plat::testing::Quote(image), &dump),
                  0);
        // sfdisk kept every start and size as planned.
        EXPECT_EQ(SfdiskEntries(dump), expected) << dump;
    }
}

}  // namespace
