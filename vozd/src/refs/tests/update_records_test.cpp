// The tree update's records: the layouts of the page reference and the
// parent-child row, the bound-set ring, the dirty-table chunk, the plan
// state in a page record and the write plan's list, and the reservation unit
// of an object-table update.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace VOZD {
namespace {

using refs1_test::EngineServices;

static_assert(sizeof(LcnWithChecksum1) == 24);
static_assert(offsetof(LcnWithChecksum1, Blob) == 8);
static_assert(offsetof(LcnWithChecksum1, Checksum) == 16);
static_assert(sizeof(SmsParentChildRow1) == 32);
static_assert(offsetof(SmsParentChildRow1, Child) == 16);
// The size is checked where pointers have 8 bytes; elsewhere the first condition makes the
// assertion pass.
static_assert(sizeof(void*) != 8 || sizeof(SmsDirtyTableEntries1) == 72);
static_assert(sizeof(SmsPagePlanState1) == 40);

TEST(UpdateRecords, ReferenceCopyLengthFollowsItsBlob) {
    LcnWithChecksum1 reference{};
    // The fixed part before the checksum is 16 bytes, and the blob's checksum length is added to
    // it: 16 + 8 = 24.
    EXPECT_EQ(reference.CopyLength(), 16u);
    reference.Blob.ChecksumLength = 8;
    EXPECT_EQ(reference.CopyLength(), 24u);
}

// Collects the records from start around to start again, checking on the way that each next record
// points back.
std::vector<SmsBindable1*> Ring(SmsBindable1* start) {
    std::vector<SmsBindable1*> ring{start};
    for (SmsBindable1* r = start->RingNext; r != start; r = r->RingNext) {
        EXPECT_EQ(r->RingNext->RingPrev, r);
        ring.push_back(r);
        // A damaged ring might not lead back to start, so the walk stops after 16 records instead
        // of looping forever.
        if (ring.size() > 16) {
            ADD_FAILURE() << "ring does not close";
            break;
        }
    }
    return ring;
}

TEST(UpdateRecords, BoundSetRingsJoinAndUnlink) {
    EngineServices services;
    SmsBigIdentifier1 id{0, 0x600};
    SmsBindable1* a = SmsBindable1::Create(services.mm, nullptr, &id);
    SmsBindable1* b = SmsBindable1::Create(services.mm, nullptr, nullptr);
    SmsBindable1* c = SmsBindable1::Create(services.mm, nullptr, nullptr);
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->Alone());
    EXPECT_EQ(a->Set, a);
    EXPECT_EQ(a->TreeId, id);
    ASSERT_NE(a->DeleteQueue, nullptr);
    EXPECT_TRUE(a->DeleteQueue->Empty());

    // A record joins directly in front of the one it is given: b before c, then a before b, which
    // reads a, b, c from a.
    b->JoinRing(c);
    a->JoinRing(b);
    EXPECT_EQ(Ring(a), (std::vector<SmsBindable1*>{a, b, c}));
    EXPECT_FALSE(c->Alone());

    b->Unlink();
    EXPECT_TRUE(b->Alone());
    // An unlinked record is its own set again, as it was after creation, and its neighbours a and
    // c are joined to each other.
    EXPECT_EQ(b->Set, b);
    EXPECT_EQ(Ring(a), (std::vector<SmsBindable1*>{a, c}));
    // Destroying a record still in a ring leaves the rest linked.
    SmsBindable1::Destroy(c);
    EXPECT_TRUE(a->Alone());
    SmsBindable1::Destroy(a);
    SmsBindable1::Destroy(b);
}

TEST(UpdateRecords, WritePlanKeepsItsListAndCount) {
    SmsPage1 pages[4] = {};
    SmsWritePlan1 plan;
    plan.Init(nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(plan.Mode, kRefs1UpdateFull);
    for (SmsPage1& page : pages) {
        plan.Append(&page);
        EXPECT_NE(page.Flags & kRefs1PageInPlan, 0u);
    }
    EXPECT_EQ(plan.PageCount, 4u);
    // Removing the tail and then the head covers both ends of the list, leaving pages 1 and 2.
    plan.Remove(&pages[3]);
    plan.Remove(&pages[0]);
    EXPECT_EQ(plan.PageCount, 2u);
    EXPECT_EQ(plan.Head, &pages[1]);
    EXPECT_EQ(plan.Tail, &pages[2]);
    EXPECT_EQ(pages[0].Flags & kRefs1PageInPlan, 0u);

    SmsWritePlan1 other;
    other.Init(nullptr, nullptr, nullptr, 3);
    // Page 0 may join another plan because its removal cleared the in-plan flag. The links sit in
    // the page's own record, so a page can be in one list at a time.
    other.Append(&pages[0]);
    plan.AppendPlan(&other);
    EXPECT_EQ(plan.PageCount, 3u);
    EXPECT_EQ(plan.Tail, &pages[0]);
    // The pages are moved, not shared: the source plan ends up empty and its page is now the other
    // plan's tail.
    EXPECT_EQ(other.Head, nullptr);
    EXPECT_EQ(other.PageCount, 0u);
    std::vector<SmsPage1*> order;
    for (SmsPage1* p = plan.Head; p != nullptr; p = PlanStateOf(p)->PlanNext) {
        order.push_back(p);
    }
    EXPECT_EQ(order, (std::vector<SmsPage1*>{&pages[1], &pages[2], &pages[0]}));
}

TEST(UpdateRecords, ObjectTableUpdateUnit) {
    struct Case {
        uint32_t objectHeight, allocatorHeight, shift;
        uint64_t unit;
    };
    // The values fit (objectHeight + 1) * (2 * allocatorHeight + 1), so heights 2 and 3 give 3 * 7
    // = 21. The shift then rounds up to a multiple of 1 << shift: with shift 2, 21 becomes 24 and
    // 6 becomes 8, while 4 stays 4.
    const Case cases[] = {
        {0, 0, 0, 1}, {1, 0, 0, 2}, {1, 1, 0, 6},  {2, 3, 0, 21},
        {0, 0, 2, 4}, {1, 1, 2, 8}, {2, 3, 2, 24}, {3, 0, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.objectHeight << " " << c.allocatorHeight << " " << c.shift);
        EXPECT_EQ(Refs1ObjectTableUpdateUnit(c.objectHeight, c.allocatorHeight, c.shift), c.unit);
    }
}

}  // namespace
}  // namespace VOZD
