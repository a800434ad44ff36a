// CHS conversions and the cylinder map, against answers worked out by hand
// for the 255-head, 63-sector geometry (16065 sectors a cylinder).
#include <gtest/gtest.h>

#include <vector>

#include "enginetest/engine_services.h"
#include "fdisk/alignment.h"

namespace {

using fdisk::_GEOMETRY;
using fdisk::CDiskCylindersMap;
using fdisk::CFdiskAlignment;

// Checks sector and cylinder arithmetic through two classes: CFdiskAlignment, which converts
// between CHS and absolute sectors, and CDiskCylindersMap, which hands out whole cylinders to
// partitions one after another. Most checks run from tables of inputs and expected answers. The
// map must be initialized before it places anything, and each placement starts where the earlier
// ones stopped, so the order of calls in a test is part of what it checks. Limits are probed on
// both sides, up to the last sector a 64-bit number can hold.
constexpr uint64_t kCyl = 255 * 63;

// Zero heads or sectors are allowed, so that tests can build a geometry that Initialize must
// refuse; Cylinders is then 0 instead of a division by zero. The product is widened first, so
// 65536 x 65536 gives 2^32. A partial last cylinder is not counted.
_GEOMETRY Geometry(uint32_t heads, uint32_t sectors, uint64_t total) {
    _GEOMETRY g{};
    g.TracksPerCylinder = heads;
    g.SectorsPerTrack = sectors;
    g.BytesPerSector = 512;
    g.TotalSectors = total;
    const uint64_t perCylinder = uint64_t{heads} * sectors;
    g.Cylinders = perCylinder != 0 ? total / perCylinder : 0;
    return g;
}

// Refusals run first on the same object, so the later success also shows that a failed Initialize
// doesn't block a good one.
TEST(CylinderAlignment, InitializeNeedsLogAndWholeCylinders) {
    testing_services::EngineServices svc(false);
    CFdiskAlignment a;
    const _GEOMETRY good = Geometry(255, 63, 1000 * kCyl);
    EXPECT_EQ(a.Initialize(svc.mm, nullptr, &good), api::kErrInvalid);
    EXPECT_EQ(a.Initialize(svc.mm, svc.log, nullptr), api::kErrInvalid);
    const _GEOMETRY noHeads = Geometry(0, 63, 1000);
    const _GEOMETRY noSectors = Geometry(255, 0, 1000);
    EXPECT_EQ(a.Initialize(svc.mm, svc.log, &noHeads), api::kErrInvalid);
    EXPECT_EQ(a.Initialize(svc.mm, svc.log, &noSectors), api::kErrInvalid);
    // Before a good geometry nothing converts, rather than dividing by zero.
    uint64_t out = 7;
    EXPECT_EQ(a.GetCylinderEnd(100, &out), api::kErrInvalid);
    EXPECT_EQ(a.GetAbsoluteSector(0, 0, 1, &out), api::kErrInvalid);
    // The 7 set above must survive: a refused conversion leaves the caller's output alone.
    EXPECT_EQ(out, 7u);
    // 65536 x 65536 is 0 in 32 bits; the cylinder is 2^32 sectors.
    const _GEOMETRY wide = Geometry(65536, 65536, uint64_t{1} << 40);
    ASSERT_EQ(a.Initialize(svc.mm, svc.log, &wide), api::kOk);
    EXPECT_EQ(a.SectorsPerCylinder(), uint64_t{1} << 32);
    ASSERT_EQ(a.GetCylinderEnd(5, &out), api::kOk);
    // Sector 5 is in cylinder 0, whose last sector is 2^32 - 1; a product cut to 32 bits could not
    // give this.
    EXPECT_EQ(out, (uint64_t{1} << 32) - 1);
}

TEST(CylinderAlignment, ConversionsByHand) {
    testing_services::EngineServices svc(false);
    CFdiskAlignment a;
    const _GEOMETRY g = Geometry(255, 63, 1000 * kCyl);
    ASSERT_EQ(a.Initialize(svc.mm, svc.log, &g), api::kOk);

    struct Chs {
        uint64_t cylinder;
        uint32_t head, sector;
        api::Result rc;
        uint64_t absolute;
    };
    // The expected value is (cylinder x 255 + head) x 63 + sector - 1. Each refused row lies just
    // past a limit: sector 0 or 64, head 255, or the first cylinder whose start needs more than 64
    // bits.
    const Chs chs[] = {
        {0, 0, 1, api::kOk, 0},
        {0, 0, 63, api::kOk, 62},
        {0, 1, 1, api::kOk, 63},
        {1, 0, 1, api::kOk, 16065},
        {2, 3, 4, api::kOk, 2 * 16065 + 3 * 63 + 3},  // 32322
        {0, 0, 0, api::kErrInvalid, 0},               // sectors count from 1
        {0, 0, 64, api::kErrInvalid, 0},
        {0, 255, 1, api::kErrInvalid, 0},
        {UINT64_MAX / kCyl + 1, 0, 1, api::kErrInvalid, 0},  // past 64 bits
        // The last whole cylinder below 2^64: 1148256711715501 x 16065.
        {1148256711715501, 0, 1, api::kOk, 18446744073709523565u},
    };
    for (const Chs& c : chs) {
        uint64_t out = 0;
        EXPECT_EQ(a.GetAbsoluteSector(c.cylinder, c.head, c.sector, &out), c.rc)
            << c.cylinder << "/" << c.head << "/" << c.sector;
        // Refused rows carry 0 only as filler, so the result is compared for accepted ones alone.
        if (c.rc == api::kOk) {
            EXPECT_EQ(out, c.absolute) << c.cylinder << "/" << c.head << "/" << c.sector;
        }
    }

    // The end is the last sector of the cylinder that holds the given sector, so 16064 maps to
    // itself and 16065 to 32129. Sector 18446744073709539630 opens the partial cylinder, whose end
    // would lie past 2^64 - 1, so it is refused.
    struct End {
        uint64_t sector;
        api::Result rc;
        uint64_t end;
    };
    // 2^64 - 1 = 1148256711715502 x 16065 + 11985: the last cylinder is partial.
    const End ends[] = {
        {0, api::kOk, 16064},
        {16064, api::kOk, 16064},
        {16065, api::kOk, 32129},
        {18446744073709539629u, api::kOk, 18446744073709539629u},
        {18446744073709539630u, api::kErrInvalid, 0},
        {UINT64_MAX, api::kErrInvalid, 0},
    };
    for (const End& e : ends) {
        uint64_t out = 0;
        EXPECT_EQ(a.GetCylinderEnd(e.sector, &out), e.rc) << e.sector;
        if (e.rc == api::kOk) {
            EXPECT_EQ(out, e.end) << e.sector;
        }
    }
}

// One placement and what it must give.
struct Placement {
    // The size is in sectors, first and count are in cylinders, and offset is the number of
    // sectors skipped inside the first cylinder. The last three are not compared when rc is an
    // error.
    bool primary;
    bool checkEnd;
    uint64_t size;
    api::Result rc;
    uint64_t first, count, offset;
};

// One map's life: the usable range with both ends included, the placements in order, and the
// extended and working areas left at the end, each as first cylinder and cylinder count.
struct MapCase {
    const char* name;
    uint64_t firstUsable, lastUsable;
    std::vector<Placement> placements;
    uint64_t extFirst, extCount;    // afterwards
    uint64_t workFirst, workCount;  // afterwards
};

TEST(CylinderMap, PlacementsByHand) {
    const uint64_t total = 1000 * kCyl;
    const uint64_t last = total - 1;
    // A count is offset plus size, rounded up to whole cylinders: 63 + 16002 = 16065 takes one,
    // and 16003 takes two. The offset is 63 for a first partition at the disk's start and for
    // every logical one, and 0 for a primary that begins on a later cylinder boundary. In the
    // mixed row the logical ones take 2 and 4 cylinders from cylinder 5, so the extended area is 5
    // with count 6 and the free part starts at 11.
    const MapCase cases[] = {
        {"first usable 1: first track skipped, next on the boundary",
         1,
         last,
         {{true, false, 16002, api::kOk, 0, 1, 63}, {true, false, 16065, api::kOk, 1, 1, 0}},
         0,
         0,
         2,
         998},
        {"one sector more takes one more cylinder",
         1,
         last,
         {{true, false, 16003, api::kOk, 0, 2, 63}, {true, false, 1, api::kOk, 2, 1, 0}},
         0,
         0,
         3,
         997},
        {"first usable 2048 lies in cylinder 0",
         2048,
         last,
         {{true, false, 100000, api::kOk, 0, 7, 2048}},  // (2048 + 100000) / 16065 -> 7
         0,
         0,
         7,
         993},
        {"first usable 20000 rounds up to cylinder 2",
         20000,
         last,
         {{true, false, 16065, api::kOk, 2, 1, 0}},
         0,
         0,
         3,
         997},
        {"logical on an empty map: cylinder 1, one track in",
         1,
         last,
         {{false, false, 16002, api::kOk, 1, 1, 63}, {false, false, 16003, api::kOk, 2, 2, 63}},
         1,
         3,
         4,
         996},
        {"primary then logical partitions: the extended area spans the logical ones",
         63,
         last,
         {{true, false, 5 * kCyl - 63, api::kOk, 0, 5, 63},
          {false, false, 2 * kCyl - 63, api::kOk, 5, 2, 63},
          {false, false, 3 * kCyl, api::kOk, 7, 4, 63}},
         5,
         6,
         11,
         989},
        {"checked end: refused and nothing moves",
         1,
         10 * kCyl - 1,
         {{true, true, 3 * kCyl - 63, api::kOk, 0, 3, 63},
          {true, true, 7 * kCyl + 1, fdisk::kErrDoesNotFit, 0, 0, 0},
          {true, true, 7 * kCyl, api::kOk, 3, 7, 0}},
         0,
         0,
         10,
         0},
        {"unchecked end runs on past the area",
         1,
         10 * kCyl - 1,
         {{true, false, 12 * kCyl, api::kOk, 0, 13, 63}},
         0,
         0,
         13,
         0},
        {"a last sector past 2^64 is refused",
         1,
         last,
         {{true, false, UINT64_MAX, api::kErrInvalid, 0, 0, 0},
          {true, false, UINT64_MAX - 61, api::kErrInvalid, 0, 0, 0},
          // 63 + (2^64 - 63) ends on sector 2^64 - 1 itself: ceil(2^64 / 16065).
          {true, false, UINT64_MAX - 62, api::kOk, 0, 1148256711715503u, 63}},
         0,
         0,
         1148256711715503u,
         0},
        {"the last usable sector short of a cylinder end loses that cylinder",
         1,
         10 * kCyl - 2,
         {},
         0,
         0,
         0,
         9},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_services::EngineServices svc(false);
        const _GEOMETRY g = Geometry(255, 63, total);
        // Each row gets a fresh map, so placements add up within a row and not between rows.
        CDiskCylindersMap map(svc.mm, svc.log);
        ASSERT_EQ(map.Initialize(&g, c.firstUsable, c.lastUsable), api::kOk);
        for (const Placement& p : c.placements) {
            uint64_t first = 0, count = 0, offset = 0;
            // An assertion that stops the test, because every later placement in the row depends
            // on where this one ended.
            ASSERT_EQ(map.PlacePartition(p.primary, p.checkEnd, p.size, &first, &count, &offset),
                      p.rc)
                << p.size;
            if (p.rc == api::kOk) {
                EXPECT_EQ(first, p.first) << p.size;
                EXPECT_EQ(count, p.count) << p.size;
                EXPECT_EQ(offset, p.offset) << p.size;
            }
        }
        // Starting from 9 shows that an empty extended area is really written as 0 and 0.
        uint64_t a = 9, b = 9;
        map.GetExtendedPartitionArea(&a, &b);
        EXPECT_EQ(a, c.extFirst);
        EXPECT_EQ(b, c.extCount);
        map.GetWorkingArea(&a, &b);
        EXPECT_EQ(a, c.workFirst);
        EXPECT_EQ(b, c.workCount);
    }
}

// The two refusals differ in code and in message. A size whose last sector can't be held in 64
// bits is invalid even with the end check off; one that merely exceeds the ten usable cylinders is
// refused because the end check is on.
TEST(CylinderMap, TracesTheRefusals) {
    testing_services::EngineServices svc(false);
    const _GEOMETRY g = Geometry(255, 63, 100 * kCyl);
    CDiskCylindersMap map(svc.mm, svc.log);
    ASSERT_EQ(map.Initialize(&g, 1, 10 * kCyl - 1), api::kOk);
    uint64_t first = 0, count = 0, offset = 0;
    EXPECT_EQ(map.PlacePartition(true, false, UINT64_MAX, &first, &count, &offset),
              api::kErrInvalid);
    EXPECT_TRUE(svc.Logged("CDiskCylindersMap::PlacePartition: size is too big for UINT64."))
        << svc.Lines();
    EXPECT_EQ(map.PlacePartition(true, true, 11 * kCyl, &first, &count, &offset),
              fdisk::kErrDoesNotFit);
    EXPECT_TRUE(svc.Logged("CDiskCylindersMap::PlacePartition: size is too big.")) << svc.Lines();
}

TEST(CylinderMap, ResetAndNewArea) {
    testing_services::EngineServices svc(false);
    const _GEOMETRY g = Geometry(255, 63, 100 * kCyl);
    CDiskCylindersMap map(svc.mm, svc.log);
    ASSERT_EQ(map.Initialize(&g, 1, 100 * kCyl - 1), api::kOk);
    uint64_t first = 0, count = 0, offset = 0;
    // A logical partition is placed first so that there is an extended area for
    // MarkAllCylindersFree to clear.
    ASSERT_EQ(map.PlacePartition(false, false, 5 * kCyl, &first, &count, &offset), api::kOk);
    map.MarkAllCylindersFree();
    map.GetExtendedPartitionArea(&first, &count);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(map.PlacePartition(true, false, 10, &first, &count, &offset), api::kOk);
    // Cylinder 0 with offset 63 is what an unused map gives, so the cylinders taken before were
    // released too.
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(offset, 63u);

    // A new area from sector 40000 (in cylinder 2) for 10 cylinders.
    ASSERT_EQ(map.SetUsableArea(40000, 10 * kCyl), api::kOk);
    // The second argument of SetUsableArea is a count, whereas Initialize takes a last sector:
    // 40000 + 160650 - 1 = 200649.
    EXPECT_EQ(map.LastUsableSector(), 40000 + 10 * kCyl - 1);
    ASSERT_EQ(map.PlacePartition(true, false, kCyl, &first, &count, &offset), api::kOk);
    // Sector 40000 lies inside cylinder 2, so the first whole cylinder is 3, starting at sector
    // 48195, and no offset is needed.
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(offset, 0u);
    map.GetWorkingArea(&first, &count);
    // Whole cylinders through sector 200649: 12, of which 4 are used.
    EXPECT_EQ(first, 4u);
    // Cylinders are counted from the start of the disk: 200650 / 16065 gives 12 whole ones, and 12
    // - 4 leaves 8.
    EXPECT_EQ(count, 8u);
}

// Covers three states: a map never initialized, one whose good setup is followed by refused calls,
// and one built without a log.
TEST(CylinderMap, BadAreasAreRefused) {
    testing_services::EngineServices svc(false);
    const _GEOMETRY g = Geometry(255, 63, 100 * kCyl);
    const _GEOMETRY zero = Geometry(0, 0, 100 * kCyl);
    uint64_t first = 0, count = 0, offset = 0;
    {
        CDiskCylindersMap map(svc.mm, svc.log);
        // Not initialised: nothing is placed.
        EXPECT_EQ(map.PlacePartition(true, false, 10, &first, &count, &offset), api::kErrInvalid);
        EXPECT_EQ(map.SetUsableArea(0, 10), api::kErrInvalid);
        EXPECT_EQ(map.Initialize(&g, 1, 100 * kCyl), api::kErrInvalid);  // the total itself
        // A range whose last sector comes before its first is refused; the bounds are not swapped.
        EXPECT_EQ(map.Initialize(&g, 500, 499), api::kErrInvalid);
        EXPECT_EQ(map.Initialize(nullptr, 1, 10), api::kErrInvalid);
        EXPECT_EQ(map.Initialize(&zero, 1, 10), api::kErrInvalid);
        // After four refused setups in a row the map must still place nothing.
        EXPECT_EQ(map.PlacePartition(true, false, 10, &first, &count, &offset), api::kErrInvalid);
    }
    {
        CDiskCylindersMap map(svc.mm, svc.log);
        ASSERT_EQ(map.Initialize(&g, 1, 100 * kCyl - 1), api::kOk);
        EXPECT_EQ(map.SetUsableArea(10, 0), api::kErrInvalid);
        EXPECT_EQ(map.SetUsableArea(1, 100 * kCyl), api::kErrInvalid);  // one past the disk
        // The start plus the count would wrap past 2^64 to a small number, which a plain
        // comparison with the disk size would accept.
        EXPECT_EQ(map.SetUsableArea(UINT64_MAX, 2), api::kErrInvalid);
        // A refused geometry leaves a map that places nothing.
        EXPECT_EQ(map.Initialize(&zero, 1, 10), api::kErrInvalid);
        // This same map was usable before the zero geometry, so a failed Initialize must also drop
        // the earlier setup.
        EXPECT_EQ(map.PlacePartition(true, false, 10, &first, &count, &offset), api::kErrInvalid);
    }
    // Without a log the alignment cannot be made.
    CDiskCylindersMap silent(svc.mm, nullptr);
    // The geometry and range are valid here, so the missing log is the only cause, matching the
    // null log case of CFdiskAlignment::Initialize.
    EXPECT_EQ(silent.Initialize(&g, 1, 10), api::kErrInvalid);
}

}  // namespace
