#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "enginetest/engine_services.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/tests/maps_kit.h"

namespace VOZD {
namespace {

// The runs of one container's list, front first, as {cluster, length, flags}.
struct QueuedRun {
    uint64_t Start;
    uint64_t Length;
    uint32_t Flags;
    bool operator==(const QueuedRun&) const = default;
};

std::vector<QueuedRun> RunsOf(const CmsContainerRangeMap& map, uint64_t cluster) {
    std::vector<QueuedRun> out;
    const SmsContainerRangeMapListHead* head = map.PinInIndex(cluster);
    if (head == nullptr)
        return out;
    const uint64_t base = head->Container() << map.ContainerShift();
    for (const SmsContainerRangeMapEntry* r = head->First; r != nullptr; r = r->Next)
        out.push_back({base | r->Offset, r->Length, r->Flags});
    return out;
}

std::ostream& operator<<(std::ostream& os, const QueuedRun& r) {
    return os << "{" << r.Start << ", " << r.Length << ", " << r.Flags << "}";
}

class CrmapTest : public ::testing::Test {
protected:
    void SetUp() override {
        map = CmsContainerRangeMap::Create(services.mm, 8, 100);
        ASSERT_NE(map, nullptr);
    }
    void TearDown() override { delete map; }

    Result Add(CmsContainerRangeMap* m, uint64_t start, uint64_t length, uint32_t flags = 0) {
        return m->AddRange(nullptr, {start, length}, nullptr, 0, 0, flags, false, nullptr,
                           nullptr);
    }

    testing_services::EngineServices services{false};
    CmsContainerRangeMap* map = nullptr;
};

TEST_F(CrmapTest, RunsAreQueuedPerContainerNewestFirst) {
    // Containers of 256 clusters.
    EXPECT_EQ(map->OffsetMask(), 0xFFu);
    ASSERT_EQ(Add(map, 0x105, 3), 0u);
    ASSERT_EQ(Add(map, 0x120, 16, kCrmAddDeallocate), 0u);
    ASSERT_EQ(Add(map, 0x300, 1), 0u);
    ASSERT_EQ(Add(map, 0x1F0, 0x10), 0u);
    EXPECT_EQ(map->TotalEntries(), 4u);
    EXPECT_EQ(map->HeadCount(), 2u);
    const std::vector<QueuedRun> one = {{0x1F0, 0x10, 0}, {0x120, 16, kCrmRunDeallocate}, {0x105, 3, 0}};
    EXPECT_EQ(RunsOf(*map, 0x100), one);
    EXPECT_EQ(RunsOf(*map, 0x3FF), (std::vector<QueuedRun>{{0x300, 1, 0}}));
    const SmsContainerRangeMapListHead* head = map->PinInIndex(0x1AB);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->Container(), 1u);
    EXPECT_EQ(head->RunCount, 3u);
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
    EXPECT_EQ(wide->PinInIndex(0x50000), nullptr);
    EXPECT_EQ(CmsContainerRangeMap::Create(services.mm, 17, 0), nullptr);
    delete wide;
}

TEST_F(CrmapTest, BudgetsFallPerRunAndPerNewContainer) {
    uint32_t entries = 10;
    uint32_t heads = 5;
    ASSERT_EQ(map->AddRange(nullptr, {0x10, 1}, nullptr, 0, 0, 0, true, &entries, &heads), 0u);
    ASSERT_EQ(map->AddRange(nullptr, {0x20, 1}, nullptr, 0, 0, 0, true, &entries, &heads), 0u);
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
    const Case mapped[] = {
        {0x110, 1, true},  {0x117, 1, true},  {0x118, 0x28, false}, {0x10F, 2, true},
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
    RANGE range{0x106, 0x210};  // 0x106 .. 0x315
    SmsContainerRangeMapCursor cursor{};
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    RANGE out{};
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
    map->Merge(other);
    EXPECT_EQ(other->TotalEntries(), 0u);
    EXPECT_EQ(other->HeadCount(), 0u);
    EXPECT_EQ(map->TotalEntries(), 5u);
    EXPECT_EQ(map->HeadCount(), 2u);
    const std::vector<QueuedRun> one = {
        {0x140, 1, kCrmRunDeallocate}, {0x130, 1, 0}, {0x120, 1, 0}, {0x110, 1, 0}};
    EXPECT_EQ(RunsOf(*map, 0x100), one);
    EXPECT_EQ(map->PinInIndex(0x100)->RunCount, 4u);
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
    target->MoveBucket(0x900, map, &head, nullptr);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(map->TotalEntries(), 1u);
    EXPECT_EQ(map->PinInIndex(0x100), nullptr);
    EXPECT_EQ(target->TotalEntries(), 3u);
    EXPECT_EQ(RunsOf(*target, 0x900), (std::vector<QueuedRun>{{0x920, 2, 0}, {0x910, 1, 0}, {0x905, 5, 0}}));
    // Through a walk's position: container 2 to cluster 0x400 (no list there).
    SmsHashQuickIndex at{};
    SmsHashEntry* e = map->Hash()->Next(&at);
    ASSERT_NE(e, nullptr);
    head = reinterpret_cast<SmsContainerRangeMapListHead*>(e);
    target->MoveBucket(0x400, map, &head, &at);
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
    from->First = from->Last = nullptr;
    from->RunCount = 0;

    auto* spare = static_cast<SmsContainerRangeMapListHead*>(
        services.mm->Malloc(sizeof(SmsContainerRangeMapListHead), api::kMallocZero));
    std::memset(spare, 0, sizeof(*spare));
    SmsContainerRangeMapListHead* keep = spare;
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
    auto callback = [](CmsTrCtx*, CmsContainerRangeMap*, SmsContainerRangeMapListHead*,
                       SmsHashQuickIndex*, void* context) -> Result {
        auto* n = static_cast<Count*>(context);
        return n->heads++ == n->failAt ? api::kNtDiskFull : 0;
    };
    EXPECT_EQ(map->ForEachContainerBucket(nullptr, nullptr, callback, &count), 0u);
    EXPECT_EQ(count.heads, 12);
    count = {0, 4};
    EXPECT_EQ(map->ForEachContainerBucket(nullptr, nullptr, callback, &count), api::kNtDiskFull);
    EXPECT_EQ(count.heads, 5);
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
    refusing.refuseAfter = refusing.granted + 1;
    EXPECT_EQ(Add(m, 0x520, 1), api::kErrNoMemory);
    refusing.refuseAfter = -1;
    EXPECT_EQ(m->TotalEntries(), 1u);
    EXPECT_EQ(m->PinInIndex(0x500), nullptr);
    EXPECT_EQ(RunsOf(*m, 0x100), (std::vector<QueuedRun>{{0x110, 1, 0}}));
    delete m;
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
