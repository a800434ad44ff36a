/*
 * These tests check a map that queues runs of clusters in one newest-first list per container. The
 * first group drives bare maps: adding, removing, enumerating, merging and moving lists, then a
 * random comparison with a plain model and short memory. The second group attaches a map to a test
 * volume whose allocator records frees, and runs the walk that frees queued runs and drops them
 * from their list. Removing a run only marks it done; it stays linked and counted until that walk
 * reaches its list. Status 0 means success throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "enginetest/engine_services.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/maps_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace VOZD {
namespace {

// The runs of one container's list, front first, as {cluster, length, flags}.
struct QueuedRun {
    uint64_t Start;
    uint64_t Length;
    // Holds the flags stored in the run (kCrmRun...), which are a different set from the
    // kCrmAdd... flags passed when adding.
    uint32_t Flags;
    bool operator==(const QueuedRun&) const = default;
};

// Takes any cluster of the container, not just its first. A container with no list head and a head
// whose list is empty both give an empty vector, so tests that care about the difference ask
// PinInIndex as well. The walk follows First and Next only; RunCount and Last need checks of their
// own.
std::vector<QueuedRun> RunsOf(const CmsContainerRangeMap& map, uint64_t cluster) {
    std::vector<QueuedRun> out;
    const SmsContainerRangeMapListHead* head = map.PinInIndex(cluster);
    if (head == nullptr)
        return out;
    // Runs store offsets within their container, so the absolute cluster is rebuilt here:
    // container 1 with shift 8 gives base 0x100, and offset 5 gives 0x105. The OR equals an
    // addition because an offset stays below the container size.
    const uint64_t base = head->Container() << map.ContainerShift();
    for (const SmsContainerRangeMapEntry* r = head->First; r != nullptr; r = r->Next)
        out.push_back({base | r->Offset, r->Length, r->Flags});
    return out;
}

// Lets gtest print readable runs when a comparison of run vectors fails; the numbers come out in
// decimal.
std::ostream& operator<<(std::ostream& os, const QueuedRun& r) {
    return os << "{" << r.Start << ", " << r.Length << ", " << r.Flags << "}";
}

class CrmapTest : public ::testing::Test {
protected:
    void SetUp() override {
        map = CmsContainerRangeMap::Create(services.mm, 8, 100);
        ASSERT_NE(map, nullptr);
    }
    // Runs even when an assertion in SetUp failed, where deleting a null map does nothing. The map
    // must go here, before the fixture's services are destroyed, because its memory came from
    // their manager.
    void TearDown() override { delete map; }

    // Adds a plain run with no transaction, checksum data or budgets. It returns the status
    // instead of asserting, so refusals can be tested through it too.
    Result Add(CmsContainerRangeMap* m, uint64_t start, uint64_t length, uint32_t flags = 0) {
        return m->AddRange(nullptr, {start, length}, nullptr, 0, 0, flags, false, nullptr, nullptr);
    }

public:
    testing_services::EngineServices services{false};
    CmsContainerRangeMap* map = nullptr;
};

TEST_F(CrmapTest, RunsAreQueuedPerContainerNewestFirst) {
    // Containers of 256 clusters.
    EXPECT_EQ(map->OffsetMask(), 0xFFu);
    ASSERT_EQ(Add(map, 0x105, 3), 0u);
    ASSERT_EQ(Add(map, 0x120, 16, kCrmAddDeallocate), 0u);
    ASSERT_EQ(Add(map, 0x300, 1), 0u);
    // Ends exactly at the container's end: 0x1F0 + 0x10 = 0x200. It must be accepted whole and
    // must not create a list for container 2, which the last check of this test confirms.
    ASSERT_EQ(Add(map, 0x1F0, 0x10), 0u);
    EXPECT_EQ(map->TotalEntries(), 4u);
    EXPECT_EQ(map->HeadCount(), 2u);
    const std::vector<QueuedRun> one = {
        {0x1F0, 0x10, 0}, {0x120, 16, kCrmRunDeallocate}, {0x105, 3, 0}};
    EXPECT_EQ(RunsOf(*map, 0x100), one);
    // 0x3FF is only another cluster of container 3, whose single run starts at 0x300.
    EXPECT_EQ(RunsOf(*map, 0x3FF), (std::vector<QueuedRun>{{0x300, 1, 0}}));
    const SmsContainerRangeMapListHead* head = map->PinInIndex(0x1AB);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->Container(), 1u);
    EXPECT_EQ(head->RunCount, 3u);
    // New runs go in at the front, so Last stays on the oldest one, 0x105, with offset 5.
    EXPECT_EQ(head->Last->Offset, 5u);
    EXPECT_EQ(head->Flags, 0u);
    EXPECT_EQ(map->PinInIndex(0x200), nullptr);
}

TEST_F(CrmapTest, RangesTheRunsCannotHoldAreRefused) {
    CmsContainerRangeMap* wide = CmsContainerRangeMap::Create(services.mm, 16, 0);
    ASSERT_NE(wide, nullptr);
    struct Case {
        CmsContainerRangeMap* m;
        uint64_t start;
        uint64_t length;
        Result status;
    };
    // Each refusal isolates one rule. 0x50000 + 0x10000 ends exactly at its container's end, so
    // only the length is at fault. 0x60002 + 0xFFFF = 0x70001 has a length that fits but crosses
    // 0x70000. With shift 8, 0x1FF + 2 = 0x201 crosses 0x200.
    const Case cases[] = {
        {wide, 0x30000, 0xFFFF, 0},                          // the longest run
        {wide, 0x4FFFF, 1, 0},                               // the last offset of S = 16
        {wide, 0x50000, 0x10000, api::kNtInvalidParameter},  // length beyond 16 bits
        {wide, 0x60002, 0xFFFF, api::kNtInvalidParameter},   // leaves its container
        {map, 0x1FF, 1, 0},                                  // last cluster of a container
        {map, 0x1FF, 2, api::kNtInvalidParameter},           // into the next one
        {map, 0x100, 0, api::kNtInvalidParameter},           // empty
    };
    for (const Case& c : cases) {
        const uint64_t before = c.m->TotalEntries();
        EXPECT_EQ(Add(c.m, c.start, c.length), c.status) << c.start << "+" << c.length;
        EXPECT_EQ(c.m->TotalEntries(), before + (c.status == 0 ? 1 : 0));
    }
    EXPECT_EQ(RunsOf(*wide, 0x30000), (std::vector<QueuedRun>{{0x30000, 0xFFFF, 0}}));
    EXPECT_EQ(RunsOf(*wide, 0x40000), (std::vector<QueuedRun>{{0x4FFFF, 1, 0}}));
    // Container 5 saw only a refused range, and a refusal must not leave an empty list head
    // behind.
    EXPECT_EQ(wide->PinInIndex(0x50000), nullptr);
    // A shift of 16 was accepted above; 17 is refused at creation, with no map returned.
    EXPECT_EQ(CmsContainerRangeMap::Create(services.mm, 17, 0), nullptr);
    delete wide;
}

TEST_F(CrmapTest, BudgetsFallPerRunAndPerNewContainer) {
    uint32_t entries = 10;
    uint32_t heads = 5;
    ASSERT_EQ(map->AddRange(nullptr, {0x10, 1}, nullptr, 0, 0, 0, true, &entries, &heads), 0u);
    ASSERT_EQ(map->AddRange(nullptr, {0x20, 1}, nullptr, 0, 0, 0, true, &entries, &heads), 0u);
    // The third run opens container 2, while the first two share container 0. Three runs take the
    // entry budget from 10 to 7, and two new containers take the head budget from 5 to 3.
    ASSERT_EQ(map->AddRange(nullptr, {0x220, 1}, nullptr, 0, 0, 0, true, &entries, &heads), 0u);
    EXPECT_EQ(entries, 7u);
    EXPECT_EQ(heads, 3u);
    // Without the budget flag nothing is counted.
    ASSERT_EQ(map->AddRange(nullptr, {0x520, 1}, nullptr, 0, 0, 0, false, &entries, &heads), 0u);
    EXPECT_EQ(entries, 7u);
    EXPECT_EQ(heads, 3u);
}

TEST_F(CrmapTest, IsRangeMappedAndRemoveRangeSkipDoneRuns) {
    ASSERT_EQ(Add(map, 0x110, 8), 0u);
    ASSERT_EQ(Add(map, 0x140, 4), 0u);
    ASSERT_EQ(Add(map, 0x110, 8), 0u);  // the same run twice
    struct Case {
        uint64_t start;
        uint64_t length;
        bool mapped;
    };
    // One shared cluster is enough for a match; the range need not be covered. The live runs are
    // 0x110..0x117 and 0x140..0x143, so {0x118, 0x28} fills exactly the gap up to 0x13F and misses
    // both, while {0x143, 9} touches only the last cluster of the second.
    const Case mapped[] = {
        {0x110, 1, true},   {0x117, 1, true}, {0x118, 0x28, false}, {0x10F, 2, true},
        {0x100, 16, false}, {0x143, 9, true}, {0x144, 1, false},    {0x010, 8, false},
    };
    for (const Case& c : mapped)
        EXPECT_EQ(map->IsRangeMapped({c.start, c.length}), c.mapped) << c.start;

    // Only an exact run is removed; a second call takes the twin, a third
    // finds none, and the range is no longer mapped.
    EXPECT_EQ(map->RemoveRange({0x110, 7}), nullptr);
    EXPECT_EQ(map->RemoveRange({0x111, 8}), nullptr);
    SmsContainerRangeMapEntry* first = map->RemoveRange({0x110, 8});
    ASSERT_NE(first, nullptr);
    // The returned record is still linked in the map and owned by it; the done mark is what hides
    // it from later lookups. Callers must not free it.
    EXPECT_EQ(first->Flags & kCrmRunDone, kCrmRunDone);
    EXPECT_TRUE(map->IsRangeMapped({0x110, 8}));
    SmsContainerRangeMapEntry* second = map->RemoveRange({0x110, 8});
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(map->RemoveRange({0x110, 8}), nullptr);
    EXPECT_FALSE(map->IsRangeMapped({0x110, 8}));
    EXPECT_TRUE(map->IsRangeMapped({0x140, 1}));
    // A length that 16 bits cannot hold matches no run.
    ASSERT_EQ(Add(map, 0x150, 4), 0u);
    // 0x10004 cut to 16 bits would be 4, the length of the run just queued, so the comparison has
    // to use the full length.
    EXPECT_EQ(map->RemoveRange({0x150, 0x10004}), nullptr);
    // Removed runs stay queued until processed.
    EXPECT_EQ(map->TotalEntries(), 4u);
}

TEST_F(CrmapTest, EnumerationWalksOverlapsContainerByContainer) {
    ASSERT_EQ(Add(map, 0x105, 3), 0u);
    ASSERT_EQ(Add(map, 0x1F0, 0x10), 0u);
    ASSERT_EQ(Add(map, 0x300, 0x20), 0u);
    ASSERT_EQ(Add(map, 0x120, 4), 0u);
    map->RemoveRange({0x120, 4});
    // The end is exclusive, 0x106 + 0x210 = 0x316. Run 0x105..0x107 is therefore clipped to
    // {0x106, 2}, and 0x300..0x31F to {0x300, 0x16}.
    RANGE range{0x106, 0x210};  // 0x106 .. 0x315
    SmsContainerRangeMapCursor cursor{};
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    RANGE out{};
    // The cursor starts zeroed and carries the position between calls. The range is consumed as
    // the walk goes, so a caller that needs the original bounds must save them first.
    while (map->EnumerateAllMappedRanges(&range, &out, &cursor))
        seen.push_back({out.Start, out.Length});
    // Newest first inside a container, clipped to the range; the done run
    // and container 2 (empty) give nothing.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0x1F0, 0x10}, {0x106, 2}, {0x300, 0x16}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(range.Length, 0u);
    RANGE empty{0x500, 0};
    EXPECT_FALSE(map->EnumerateAllMappedRanges(&empty, &out, &cursor));
}

TEST_F(CrmapTest, MergePutsTheOtherMapsRunsInFront) {
    CmsContainerRangeMap* other = CmsContainerRangeMap::Create(services.mm, 8, 100);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(Add(map, 0x110, 1), 0u);
    ASSERT_EQ(Add(map, 0x120, 1), 0u);
    ASSERT_EQ(Add(other, 0x130, 1), 0u);
    ASSERT_EQ(Add(other, 0x140, 1, kCrmAddDeallocate), 0u);
    ASSERT_EQ(Add(other, 0x700, 2), 0u);
    // Both maps have a list for container 1, so the other map's runs are spliced in front with
    // their own order kept. Container 7 exists only in the other map and arrives as a new list.
    // That gives 2 + 3 = 5 runs under 2 heads.
    map->Merge(other);
    EXPECT_EQ(other->TotalEntries(), 0u);
    EXPECT_EQ(other->HeadCount(), 0u);
    EXPECT_EQ(map->TotalEntries(), 5u);
    EXPECT_EQ(map->HeadCount(), 2u);
    const std::vector<QueuedRun> one = {
        {0x140, 1, kCrmRunDeallocate}, {0x130, 1, 0}, {0x120, 1, 0}, {0x110, 1, 0}};
    EXPECT_EQ(RunsOf(*map, 0x100), one);
    EXPECT_EQ(map->PinInIndex(0x100)->RunCount, 4u);
    // The splice happens at the front, so the tail must still be this map's oldest run, at offset
    // 0x10.
    EXPECT_EQ(map->PinInIndex(0x100)->Last->Offset, 0x10u);
    EXPECT_EQ(RunsOf(*map, 0x700), (std::vector<QueuedRun>{{0x700, 2, 0}}));
    // The emptied map takes runs again.
    ASSERT_EQ(Add(other, 0x130, 1), 0u);
    EXPECT_EQ(other->TotalEntries(), 1u);
    delete other;
}

TEST_F(CrmapTest, MoveBucketRekeysAListAndSplicesIntoAPresentOne) {
    CmsContainerRangeMap* target = CmsContainerRangeMap::Create(services.mm, 8, 0);
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(Add(map, 0x110, 1), 0u);
    ASSERT_EQ(Add(map, 0x120, 2), 0u);
    ASSERT_EQ(Add(map, 0x230, 3), 0u);
    ASSERT_EQ(Add(target, 0x905, 5), 0u);
    // Container 1's list goes to cluster 0x900's container (9), where a list
    // is: its runs go in front.
    SmsContainerRangeMapListHead* head = map->PinInIndex(0x100);
    // Only the container changes and offsets are kept, so 0x110 becomes 0x910 and 0x120 becomes
    // 0x920. The caller's head pointer is cleared because the list no longer belongs to the source
    // map, and both maps' run counts are adjusted.
    target->MoveBucket(0x900, map, &head, nullptr);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(map->TotalEntries(), 1u);
    EXPECT_EQ(map->PinInIndex(0x100), nullptr);
    EXPECT_EQ(target->TotalEntries(), 3u);
    EXPECT_EQ(RunsOf(*target, 0x900),
              (std::vector<QueuedRun>{{0x920, 2, 0}, {0x910, 1, 0}, {0x905, 5, 0}}));
    // Through a walk's position: container 2 to cluster 0x400 (no list there).
    SmsHashQuickIndex at{};
    SmsHashEntry* e = map->Hash()->Next(&at);
    ASSERT_NE(e, nullptr);
    // The cast relies on the hash entry lying at the start of the list head. Only container 2 is
    // left in the source, so the first entry of the walk is its head.
    head = reinterpret_cast<SmsContainerRangeMapListHead*>(e);
    target->MoveBucket(0x400, map, &head, &at);
    // Handing over the walk's position lets the move take the entry out from under it. Current is
    // cleared so that the walk does not stand on a head that now belongs to the target, and the
    // following Next can still be called.
    EXPECT_EQ(at.Current, nullptr);
    EXPECT_EQ(map->Hash()->Next(&at), nullptr);
    EXPECT_EQ(map->TotalEntries(), 0u);
    EXPECT_EQ(RunsOf(*target, 0x400), (std::vector<QueuedRun>{{0x430, 3, 0}}));
    EXPECT_EQ(target->TotalEntries(), 4u);
    delete target;
}

TEST_F(CrmapTest, AddEntriesTakesTheSpareHeadOnlyWhenNeeded) {
    CmsContainerRangeMap* source = CmsContainerRangeMap::Create(services.mm, 8, 0);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(Add(source, 0x310, 1), 0u);
    ASSERT_EQ(Add(source, 0x320, 1), 0u);
    SmsContainerRangeMapListHead* from = source->PinInIndex(0x300);
    // Detach the chain from the source as a caller does.
    SmsContainerRangeMapEntry* first = from->First;
    SmsContainerRangeMapEntry* last = from->Last;
    // The chain must have a single owner. With the head emptied, deleting the source later does
    // not reach runs that the other map holds by then.
    from->First = from->Last = nullptr;
    from->RunCount = 0;

    // The head comes from the same memory manager as the map, because the map takes it over and
    // this test does not free it.
    auto* spare = static_cast<SmsContainerRangeMapListHead*>(
        services.mm->Malloc(sizeof(SmsContainerRangeMapListHead), api::kMallocZero));
    std::memset(spare, 0, sizeof(*spare));
    SmsContainerRangeMapListHead* keep = spare;
    // Container 3 has no list in this map, so the spare becomes its head and the caller's pointer
    // is cleared to show it was used. The caller supplies the run count, here 2, and the chain
    // keeps its order.
    map->AddEntries(from, first, last, 2, &spare);
    EXPECT_EQ(spare, nullptr);
    EXPECT_EQ(map->PinInIndex(0x300), keep);
    EXPECT_EQ(map->TotalEntries(), 2u);
    EXPECT_EQ(RunsOf(*map, 0x300), (std::vector<QueuedRun>{{0x320, 1, 0}, {0x310, 1, 0}}));
    delete source;
}

TEST_F(CrmapTest, WalksVisitEveryHeadAndStopAtTheFirstFailure) {
    for (uint64_t c = 0; c < 12; ++c)
        ASSERT_EQ(Add(map, c << 8 | 1, 1), 0u);
    struct Count {
        int heads;
        int failAt;
    } count{0, -1};
    // The callback captures nothing and reaches its counters through the context pointer.
    auto callback = [](CmsTrCtx*, CmsContainerRangeMap*, SmsContainerRangeMapListHead*,
                       SmsHashQuickIndex*, void* context) -> Result {
        auto* n = static_cast<Count*>(context);
        // The old count is compared before it grows, so failAt = 4 fails on the fifth head and
        // leaves heads at 5. With failAt = -1 no visit fails.
        return n->heads++ == n->failAt ? api::kNtDiskFull : 0;
    };
    EXPECT_EQ(map->ForEachContainerBucket(nullptr, nullptr, callback, &count), 0u);
    EXPECT_EQ(count.heads, 12);
    count = {0, 4};
    EXPECT_EQ(map->ForEachContainerBucket(nullptr, nullptr, callback, &count), api::kNtDiskFull);
    EXPECT_EQ(count.heads, 5);
}

TEST_F(CrmapTest, RandomQueuesEqualAModelOfRunLists) {
    // Per container, runs newest first with their done marks.
    struct ModelRun {
        uint64_t start;
        uint64_t length;
        bool done;
    };
    using Model = std::map<uint64_t, std::vector<ModelRun>>;
    // The fixed seed repeats the same sequence of steps, so a step number printed by a failure can
    // be reproduced.
    std::mt19937 random(5);
    CmsContainerRangeMap* other = CmsContainerRangeMap::Create(services.mm, 8, 10);
    ASSERT_NE(other, nullptr);
    Model mine;
    Model theirs;
    auto add = [&](CmsContainerRangeMap* m, Model& model) {
        const uint64_t container = random() % 6;
        const uint64_t offset = random() % 250;
        // Keeps the run inside its container: offset 249 allows lengths 1 to 7, and 249 + 7 = 256
        // is the container's end.
        const uint64_t length = 1 + random() % (256 - offset);
        const uint64_t start = container << 8 | offset;
        ASSERT_EQ(Add(m, start, length), 0u);
        auto& list = model[container];
        list.insert(list.begin(), {start, length, false});
    };
    for (int step = 0; step < 1500; ++step) {
        const uint32_t what = random() % 10;
        if (what < 4) {
            add(map, mine);
        } else if (what < 6) {
            add(other, theirs);
        } else if (what < 8) {
            // Remove a run that is there (or a near miss).
            if (mine.empty())
                continue;
            auto it = mine.begin();
            std::advance(it, random() % mine.size());
            // Lists can be empty here because the enumeration branch indexes the model with
            // operator[], which creates an entry for a container that has no runs.
            if (it->second.empty())
                continue;
            const ModelRun& pick = it->second[random() % it->second.size()];
            // About one pick in four asks for a length one too long. That may still match another
            // queued run, and the picked run may already be done, so the model is searched for the
            // answer instead of assuming one.
            const RANGE r{pick.start, pick.length + (random() % 4 == 0 ? 1 : 0)};
            SmsContainerRangeMapEntry* removed = map->RemoveRange(r);
            ModelRun* expected = nullptr;
            // Searches from the front and takes the newest live match, as the map has to. Which
            // twin gets the mark matters, because the final comparison checks done flags position
            // by position.
            for (ModelRun& m : mine[r.Start >> 8])
                if (!m.done && m.start == r.Start && m.length == r.Length) {
                    expected = &m;
                    break;
                }
            ASSERT_EQ(removed != nullptr, expected != nullptr) << step;
            if (expected != nullptr)
                expected->done = true;
        } else if (what == 8) {
            map->Merge(other);
            for (auto& [container, list] : theirs) {
                auto& into = mine[container];
                // Mirrors Merge: the other map's runs go in front in their existing order. They
                // carry no done marks, since removals are made only on the first map.
                into.insert(into.begin(), list.begin(), list.end());
            }
            theirs.clear();
        } else {
            // Enumerate a random range against the model.
            const uint64_t start = random() % (7 << 8);
            RANGE range{start, 1 + random() % 700};
            // Computed before the walk, because enumeration consumes the range.
            const uint64_t end = range.Start + range.Length;
            std::vector<std::pair<uint64_t, uint64_t>> expected;
            // Containers ascend and each list is read newest first, so the expected vector fixes
            // the order of the results as well as their content.
            for (uint64_t c = start >> 8; (c << 8) < end; ++c) {
                for (const ModelRun& m : mine[c]) {
                    const uint64_t a = std::max(m.start, start);
                    const uint64_t b = std::min(m.start + m.length, end);
                    if (!m.done && a < b)
                        expected.push_back({a, b - a});
                }
            }
            std::vector<std::pair<uint64_t, uint64_t>> seen;
            SmsContainerRangeMapCursor cursor{};
            RANGE out{};
            while (map->EnumerateAllMappedRanges(&range, &out, &cursor))
                seen.push_back({out.Start, out.Length});
            ASSERT_EQ(seen, expected) << step;
            // IsRangeMapped looks at the start's container only.
            const RANGE probe{start, 1 + random() % 40};
            bool mapped = false;
            for (const ModelRun& m : mine[start >> 8])
                mapped = mapped || (!m.done && m.start < probe.Start + probe.Length &&
                                    probe.Start < m.start + m.length);
            ASSERT_EQ(map->IsRangeMapped(probe), mapped) << step;
        }
    }
    uint64_t total = 0;
    for (auto& [container, list] : mine) {
        // Done runs are counted too, since nothing in this test processes the queue and they stay
        // linked.
        total += list.size();
        std::vector<QueuedRun> runs;
        for (const ModelRun& m : list)
            runs.push_back({m.start, m.length, m.done ? kCrmRunDone : 0u});
        EXPECT_EQ(RunsOf(*map, container << 8), runs);
    }
    EXPECT_EQ(map->TotalEntries(), total);
    delete other;
}

TEST_F(CrmapTest, ShortMemoryFailsTheAddAndLeavesTheMapAsItWas) {
    maps_test::RefusingMemory refusing(services.mm);
    CmsContainerRangeMap* m = CmsContainerRangeMap::Create(&refusing, 8, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(Add(m, 0x110, 1), 0u);
    // No run record.
    refusing.refuse = true;
    EXPECT_EQ(Add(m, 0x120, 1), api::kErrNoMemory);
    // A run but no head for a new container: the run is not kept.
    refusing.refuse = false;
    // Allows exactly one more allocation: the run record is granted and the head for container 5
    // is refused. The earlier add to container 1 needed no head, so it tested the run record
    // alone.
    refusing.refuseAfter = refusing.granted + 1;
    EXPECT_EQ(Add(m, 0x520, 1), api::kErrNoMemory);
    refusing.refuseAfter = -1;
    EXPECT_EQ(m->TotalEntries(), 1u);
    EXPECT_EQ(m->PinInIndex(0x500), nullptr);
    EXPECT_EQ(RunsOf(*m, 0x100), (std::vector<QueuedRun>{{0x110, 1, 0}}));
    delete m;
    // Shows that the run record allocated for the failed add was given back, as well as what the
    // map itself held.
    EXPECT_EQ(refusing.live, 0);
    // Nothing at all: no map.
    refusing.refuse = true;
    EXPECT_EQ(CmsContainerRangeMap::Create(&refusing, 8, 0), nullptr);
    refusing.refuse = false;
    refusing.refuseAfter = refusing.granted + 1;  // the map but no hash
    EXPECT_EQ(CmsContainerRangeMap::Create(&refusing, 8, 0), nullptr);
    EXPECT_EQ(refusing.live, 0);
}

}  // namespace
}  // namespace VOZD

// ---- the delete-queue walk and runs with data, over the kit's volume ----

namespace VOZD {
namespace {

// The kit's bitmap allocator that records its frees and can refuse them.
class RecordingAllocator : public refs3_test::BitmapAllocator {
public:
    using BitmapAllocator::BitmapAllocator;
    // Accepted ranges are recorded and then passed to the real bitmap, so tests can check both the
    // calls and the resulting bits. A refused call is neither recorded nor forwarded, and leaves
    // the bitmap unchanged.
    api::Result FreeLcns(CmsTrCtx* ctx, const RANGE* ranges, uint32_t count, uint32_t flag,
                         SmsCheckpointContext* checkpoint, SmsQuickIndex* quick) override {
        if (refuseFrom >= 0 && int64_t(calls.size()) >= refuseFrom)
            return refusal;
        for (uint32_t i = 0; i < count; ++i)
            calls.push_back(
                {ranges[i].Start, ranges[i].Length, flag, (ctx->Flags & 0x80000000u) != 0});
        return BitmapAllocator::FreeLcns(ctx, ranges, count, flag, checkpoint, quick);
    }
    struct Call {
        uint64_t Start;
        uint64_t Length;
        uint32_t Flag;
        bool Marked;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    // The number of recorded ranges at which refusals begin; a negative value disables them. With
    // 2, two ranges are freed and the next call fails. Setting it to calls.size() refuses from the
    // very next call.
    int64_t refuseFrom = -1;
    api::Result refusal = api::kErrNotSupported;
};

class DeleteQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vol.ok());
        ASSERT_NE(vol.ctx, nullptr);
        api::IBaseMemoryManager* mm = vol.services.mm;
        allocator = new (mm)
            RecordingAllocator(mm, vol.fs->GetClusterCount(), vol.fs->GetClustersPerMetadataPage());
        // Volume containers of 256 clusters, queue containers of 1024: a
        // queued run can lie in two volume containers.
        containers = new (mm) CmsVolumeContainer(mm, vol.fs, 256, 0, false);
        ASSERT_NE(allocator, nullptr);
        ASSERT_NE(containers, nullptr);
        vol.fs->SetAllocators(allocator, allocator, allocator);
        vol.fs->SetVolumeContainer(containers);
        queue = CmsContainerRangeMap::Create(mm, 10, 100);
        recent = CmsContainerRangeMap::Create(mm, 10, 100);
        ASSERT_NE(queue, nullptr);
        ASSERT_NE(recent, nullptr);
        // Gives the pending count a known start from which the walk subtracts the clusters it
        // frees.
        vol.fs->Reservations().PendingFrees = 1000;
    }
    void TearDown() override {
        delete queue;
        delete recent;
        // The volume outlives this function, so it gets its own allocator and container back
        // before the test's objects are released; otherwise it would keep pointers to freed
        // objects.
        vol.fs->SetAllocators(vol.allocator, vol.allocator, vol.allocator);
        vol.fs->SetVolumeContainer(vol.container);
        // Has to be read before Destroy. A nonzero count means that some path through the walk,
        // perhaps a failing one, did not release its pin.
        EXPECT_EQ(containers->ReadPins(), 0) << "a container pin was kept";
        containers->Destroy();
        allocator->Release();
    }
    void Queue(uint64_t start, uint64_t length, uint32_t flags = 0) {
        // The clusters are marked first so that the walk has allocated bits to clear and the test
        // can see which ones it cleared.
        allocator->MarkAllocated(start, length);
        ASSERT_EQ(queue->AddRange(vol.ctx, {start, length}, nullptr, 0, 0, flags, false, nullptr,
                                  nullptr),
                  0u);
    }
    // The cluster must belong to a container that already has a list, since the head found for it
    // is passed on unchecked. Freed stretches are remembered in the recent map.
    Result Process(uint64_t cluster) {
        return queue->ProcessDeleteQueueEntry(vol.ctx, queue->PinInIndex(cluster), nullptr, nullptr,
                                              recent);
    }
    std::vector<QueuedRun> Left(uint64_t cluster) { return RunsOf(*queue, cluster); }

public:
    refs3_test::Volume vol;
    RecordingAllocator* allocator = nullptr;
    CmsVolumeContainer* containers = nullptr;
    CmsContainerRangeMap* queue = nullptr;
    CmsContainerRangeMap* recent = nullptr;
};

TEST_F(DeleteQueueTest, AContainersRunsAreFreedAndLeaveTheQueue) {
    Queue(0x410, 8);
    Queue(0x520, 0x20, kCrmAddDeallocate);
    Queue(0x4F0, 0x20);  // lies in two volume containers (0x400 and 0x500)
    Queue(0x300, 4);     // another queue container
    ASSERT_NE(queue->RemoveRange({0x410, 8}), nullptr);  // removed: dropped unfreed
    ASSERT_EQ(Process(0x400), 0u);
    using Call = RecordingAllocator::Call;
    // Newest first, stretch by stretch, with the run's deallocate flag and the
    // queue-freeing mark of the transaction.
    const std::vector<Call> calls = {
        {0x4F0, 0x10, 0, true}, {0x500, 0x10, 0, true}, {0x520, 0x20, kCrmRunDeallocate, true}};
    EXPECT_EQ(allocator->calls, calls);
    EXPECT_EQ(vol.ctx->Flags & 0x80000000u, 0u);
    EXPECT_TRUE(allocator->IsAllocated(0x410)) << "a removed run is not freed";
    EXPECT_FALSE(allocator->IsAllocated(0x4F0));
    EXPECT_FALSE(allocator->IsAllocated(0x53F));
    EXPECT_TRUE(Left(0x400).empty());
    // The head itself stays in the map with a count of zero; only its runs are gone.
    EXPECT_EQ(queue->PinInIndex(0x400)->RunCount, 0u);
    EXPECT_EQ(queue->TotalEntries(), 1u);
    // 0x40 is the sum of the freed stretches, 0x10 + 0x10 + 0x20. The 8 clusters of the removed
    // run are not subtracted.
    EXPECT_EQ(vol.fs->Reservations().PendingFrees, 1000u - 0x40);
    // Each freed stretch is remembered as recently deallocated.
    EXPECT_TRUE(recent->IsRangeMapped({0x4F0, 0x50}));
    EXPECT_TRUE(allocator->IsAllocated(0x300));
    // One entry is made per freed stretch, not per queued run: the run at 0x4F0 was split at 0x500
    // and accounts for two of the three.
    EXPECT_EQ(recent->TotalEntries(), 3u);
    EXPECT_FALSE(recent->IsRangeMapped({0x410, 8}));
}

TEST_F(DeleteQueueTest, AFailureKeepsWhatWasNotFreed) {
    Queue(0x100, 4);
    Queue(0x1F0, 0x20);  // two stretches: 0x1F0 and 0x200
    Queue(0x300, 4);
    // The third free fails: 0x300 went, 0x1F0's first stretch went, its second
    // did not; 0x100 was never reached.
    allocator->refuseFrom = 2;
    EXPECT_EQ(Process(0x100), api::kErrNotSupported);
    // The half-freed run is trimmed to start at 0x200 with length 0x10, so a retry does not free
    // 0x1F0..0x1FF twice. The 0x14 subtracted from the pending count is 4 for the run at 0x300
    // plus the 0x10 that went.
    EXPECT_EQ(Left(0x100), (std::vector<QueuedRun>{{0x200, 0x10, 0}, {0x100, 4, 0}}));
    EXPECT_EQ(queue->PinInIndex(0x100)->RunCount, 2u);
    EXPECT_EQ(queue->TotalEntries(), 2u);
    EXPECT_EQ(vol.fs->Reservations().PendingFrees, 1000u - 0x14);
    // A refusing allocator from the start: the first run stays whole.
    allocator->refuseFrom = int64_t(allocator->calls.size());
    EXPECT_EQ(Process(0x100), api::kErrNotSupported);
    EXPECT_EQ(Left(0x100), (std::vector<QueuedRun>{{0x200, 0x10, 0}, {0x100, 4, 0}}));
    // Once the allocator frees again, the walk empties the list.
    allocator->refuseFrom = -1;
    EXPECT_EQ(Process(0x100), 0u);
    EXPECT_TRUE(Left(0x100).empty());
    EXPECT_EQ(queue->TotalEntries(), 0u);
}

TEST_F(DeleteQueueTest, EveryBucketThroughTheWalkOfTheMap) {
    Queue(0x010, 1);
    Queue(0x410, 2);
    Queue(0x710, 3);
    // With 1024 clusters to a container, 0x410 and 0x710 share container 1, so the three runs lie
    // in two lists. None crosses a volume container, which makes one free per run.
    EXPECT_EQ(queue->ParallelForEachBucket(vol.ctx, &CmsContainerRangeMap::ProcessDeleteQueueEntry,
                                           nullptr),
              0u);
    EXPECT_EQ(queue->TotalEntries(), 0u);
    EXPECT_EQ(allocator->calls.size(), 3u);
    // A failing bucket ends the walk with its status.
    Queue(0x020, 1);
    Queue(0x420, 1);
    allocator->refuseFrom = int64_t(allocator->calls.size());
    allocator->refusal = api::kNtDiskFull;
    EXPECT_EQ(queue->ParallelForEachBucket(vol.ctx, &CmsContainerRangeMap::ProcessDeleteQueueEntry,
                                           nullptr),
              api::kNtDiskFull);
    // Both runs remain whichever list is visited first, since the allocator refuses any further
    // free.
    EXPECT_EQ(queue->TotalEntries(), 2u);
}

TEST_F(DeleteQueueTest, RunsKeepTheirChecksumEntries) {
    // 4 KiB clusters, stream kind 1: one CRC-32 per cluster.
    ASSERT_EQ(vol.fs->GetClusterShift(), 12u);
    const uint32_t entries[3] = {0x11111111, 0x22222222, 0x33333333};
    // Three clusters need three 4-byte entries, so the 12 bytes passed are exactly enough.
    ASSERT_EQ(queue->AddRange(vol.ctx, {0x600, 3}, entries, sizeof(entries), 1, 0, false, nullptr,
                              nullptr),
              0u);
    const SmsContainerRangeMapListHead* head = queue->PinInIndex(0x600);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->Flags & kCrmHeadHasData, kCrmHeadHasData);
    EXPECT_EQ(head->First->Flags, kCrmRunHasData);
    EXPECT_EQ(std::memcmp(head->First->Data(), entries, sizeof(entries)), 0);
    // Room for fewer entries than the run has clusters, or an unknown kind.
    EXPECT_EQ(queue->AddRange(vol.ctx, {0x610, 3}, entries, 8, 1, 0, false, nullptr, nullptr),
              api::kNtInvalidParameter);
    EXPECT_EQ(queue->AddRange(vol.ctx, {0x610, 1}, entries, 4, 3, 0, false, nullptr, nullptr),
              api::kNtInvalidParameter);
    // Kind 0: the volume's own family (the same here).
    ASSERT_EQ(vol.fs->GetStreamChecksumKind(), 1u);
    ASSERT_EQ(queue->AddRange(vol.ctx, {0x620, 1}, entries + 2, 4, 0, 0, false, nullptr, nullptr),
              0u);
    EXPECT_EQ(std::memcmp(queue->PinInIndex(0x620)->First->Data(), entries + 2, 4), 0);
    ASSERT_NE(queue->RemoveRange({0x620, 1}), nullptr);
    // The runs at 0x600 and 0x620 are counted, the second although it is done; the two refused
    // adds left nothing.
    EXPECT_EQ(queue->TotalEntries(), 2u);
    // Such a run is not freed while its checksums have nowhere to go.
    allocator->MarkAllocated(0x600, 3);
    EXPECT_EQ(Process(0x600), api::kErrNotSupported);
    // The walk gives up before it asks the allocator for anything, so no cluster of the run is
    // freed while its checksum entries are still pending.
    EXPECT_TRUE(allocator->calls.empty());
    // The removed run in front of it is gone; the run with data stays.
    EXPECT_EQ(queue->TotalEntries(), 1u);
    // The head fetched earlier is still valid after the later adds and the failed walk, and its
    // first run is again the one with data because the done run was unlinked.
    EXPECT_EQ(std::memcmp(head->First->Data(), entries, sizeof(entries)), 0);
}

}  // namespace
}  // namespace VOZD
