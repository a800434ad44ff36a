// The transaction context: pools, expressions, undo list, top-level
// actions, quick indexes, director-data swaps and page release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace VOZD {
namespace {

using refs1_test::EngineServices;

// What the fake handlers saw, in call order: operation and sequence.
struct Seen {
    char What;  // 'r' refind, 'a' abort, 'c' commit
    uint32_t Operation;
    uint32_t Sequence;
};
// Shared by the handlers of the whole fixture. SetUp empties it before each test; a test with
// several blocks must clear it itself, or Trace still shows the earlier block's calls.
std::vector<Seen> g_seen;
// Indexed by operation number. SetUp sets every entry from 1 upwards back to success, so a test
// can make one operation fail without affecting the next test.
Result g_abortStatus[kRefs1UndoOperations];
Result g_refindStatus[kRefs1UndoOperations];

// Stands for finding a record's place again before it is undone. When the status set for the
// operation is not-found, rollback leaves out the abort call for that record, which shows as an
// 'r' with no 'a' after it.
Result FakeRefind(CmsTrCtx1*, SmsUndoRecord1* r) {
    g_seen.push_back({'r', r->Operation, r->Sequence});
    return g_refindStatus[r->Operation];
}
Result FakeAbort(CmsTrCtx1*, SmsUndoRecord1* r) {
    g_seen.push_back({'a', r->Operation, r->Sequence});
    return g_abortStatus[r->Operation];
}
// Has no result to give back, so unlike the other two handlers it cannot make a commit fail.
void FakeCommit(CmsTrCtx1*, SmsUndoRecord1* r) {
    g_seen.push_back({'c', r->Operation, r->Sequence});
}

// Replaces the undo handlers of every operation with fakes that record their calls. The dispatch
// table is static rather than part of a context, so the handlers are installed before each test
// and reset after it, or they would leak into later tests.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        for (uint32_t op = 1; op < kRefs1UndoOperations; ++op) {
            g_abortStatus[op] = api::kOk;
            g_refindStatus[op] = api::kOk;
            CmsUndoDispatch1::SetHandler(op, {FakeRefind, FakeAbort, FakeCommit});
        }
    }
    void TearDown() override { CmsUndoDispatch1::Reset(); }

    // A record with no table, linked as the newest.
    SmsUndoRecord1* AddRecord(CmsTrCtx1& ctx, uint32_t operation, SmsPage1* page = nullptr) {
        // Comes from the context's own memory manager and is zeroed, so the table, the pages and
        // all other fields start empty. Callers never free it: once linked, the record belongs to
        // the context, which drops it on commit or abort.
        auto* r = static_cast<SmsUndoRecord1*>(
            m_svc.mm->Malloc(sizeof(SmsUndoRecord1), api::kMallocZero));
        r->Operation = operation;
        r->MarkKind[0] = kRefs1MarkUpdate;
        // The hold is counted by hand here, one for each record, while the context gives it back
        // when the record goes. Three records on one page raise UndoHolds to 3, and an abort must
        // bring it to 0.
        if (page != nullptr) {
            r->Pages[0] = page;
            ++page->UndoHolds;
        }
        ctx.LinkUndoRecord(r);
        return r;
    }
    // Gives the calls in order as letter, operation number and a space, for example "r7 a7 " for a
    // refind and an abort of operation 7. The trailing space is part of the expected strings.
    std::string Trace() const {
        std::string s;
        for (const auto& e : g_seen) {
            s += e.What;
            s += std::to_string(e.Operation);
            s += ' ';
        }
        return s;
    }

    EngineServices m_svc;
};

TEST_F(ContextTest, PoolsLendSixteenAndFailTheSeventeenthWithAStatus) {
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    // Rows.
    {
        std::vector<CmsRowWithBuffer*> rows;
        for (int i = 0; i < 16; ++i) {
            CmsRowWithBuffer* r = nullptr;
            ASSERT_EQ(ctx.PopRow(&r), api::kOk);
            rows.push_back(r);
            // A lent row whose key becomes empty stays lent.
            r->Row.Key.Length = 0;
        }
        // A set drops duplicates, so a size of 16 proves that no row was lent twice, even though
        // every lent row had its key length set to 0.
        EXPECT_EQ(std::set<CmsRowWithBuffer*>(rows.begin(), rows.end()).size(), 16u);
        // Starts as a non-null pointer that is never followed, so the null check below proves that
        // a refused pop clears the output rather than leaving it alone.
        CmsRowWithBuffer* extra = reinterpret_cast<CmsRowWithBuffer*>(&ctx);
        EXPECT_EQ(ctx.PopRow(&extra), api::kNtNoMemory);
        EXPECT_EQ(extra, nullptr);
        // All 16 rows are lent, so the one given back is the only free slot and the next pop must
        // return exactly that row. It is then lent once more, and the loop below returns each row
        // once.
        ctx.PushRow(rows[4]);
        CmsRowWithBuffer* again = nullptr;
        ASSERT_EQ(ctx.PopRow(&again), api::kOk);
        EXPECT_EQ(again, rows[4]);
        for (auto* r : rows) {
            ctx.PushRow(r);
        }
        EXPECT_EQ(ctx.RowsLent(), 0u);
    }
    // Cursors.
    {
        std::vector<CmsMatchAllCursor1*> cursors;
        for (int i = 0; i < 16; ++i) {
            CmsMatchAllCursor1* c = nullptr;
            ASSERT_EQ(ctx.PopCursor(&c), api::kOk);
            cursors.push_back(c);
        }
        EXPECT_EQ(std::set<CmsMatchAllCursor1*>(cursors.begin(), cursors.end()).size(), 16u);
        CmsMatchAllCursor1* extra = nullptr;
        EXPECT_EQ(ctx.PopCursor(&extra), api::kNtNoMemory);
        EXPECT_EQ(extra, nullptr);
        // The cursor is given back while it is still on the active list. PushCursor has to unlink
        // it, or the list would keep pointing at a cursor that can be lent to someone else.
        ctx.ListActiveCursor(cursors[4]);
        ctx.PushCursor(cursors[4]);
        EXPECT_FALSE(cursors[4]->ListNode.Listed());
        CmsMatchAllCursor1* again = nullptr;
        ASSERT_EQ(ctx.PopCursor(&again), api::kOk);
        EXPECT_EQ(again, cursors[4]);
        for (auto* c : cursors) {
            ctx.PushCursor(c);
        }
        EXPECT_EQ(ctx.CursorsLent(), 0u);
    }
    // Lookup stacks, zeroed when lent.
    {
        std::vector<SmsLookupStack1*> stacks;
        for (int i = 0; i < 16; ++i) {
            SmsLookupStack1* s = nullptr;
            ASSERT_EQ(ctx.PopLookupStack(&s), api::kOk);
            // Leaves a value behind, so that Position 0 after the slot is lent again can only come
            // from clearing it.
            s->Position = 7;
            stacks.push_back(s);
        }
        SmsLookupStack1* extra = nullptr;
        EXPECT_EQ(ctx.PopLookupStack(&extra), api::kNtNoMemory);
        ctx.PushLookupStack(stacks[4]);
        SmsLookupStack1* again = nullptr;
        ASSERT_EQ(ctx.PopLookupStack(&again), api::kOk);
        EXPECT_EQ(again, stacks[4]);
        EXPECT_EQ(again->Position, 0u);
        for (auto* s : stacks) {
            ctx.PushLookupStack(s);
        }
        EXPECT_EQ(ctx.StacksLent(), 0u);
    }
    // Each refusal left an error record.
    EXPECT_TRUE(m_svc.Logged("fsrefs"));
}

// The two classes share the push and pop calls but differ in capacity. A full stack answers with
// null instead of a status and keeps its count, so callers must test the pointer.
TEST_F(ContextTest, ExpressionStackHoldsNineInAContextAndTwoInACore) {
    SmsPropertyDef1 def{};
    def.KeyType = MS_KEY_ULONG;
    CmsKey key{4, reinterpret_cast<const uint8_t*>("abcd")};
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    CmsTransactionCore1 core(nullptr, m_svc.mm, m_svc.log);
    for (int i = 0; i < 9; ++i) {
        ASSERT_NE(ctx.PushActiveExpression(nullptr, &key, &def, 0), nullptr) << i;
    }
    EXPECT_EQ(ctx.PushActiveExpression(nullptr, &key, &def, 0), nullptr);
    EXPECT_EQ(ctx.ExpressionCount, 9);
    ASSERT_NE(core.PushActiveExpression(nullptr, &key, &def, 0), nullptr);
    ASSERT_NE(core.PushActiveExpression(nullptr, &key, &def, 0), nullptr);
    EXPECT_EQ(core.PushActiveExpression(nullptr, &key, &def, 0), nullptr);
    core.PopActiveExpression();
    // With one of two expressions popped, the active one is the entry at index count minus one,
    // here index 0. With none left it is null.
    EXPECT_EQ(core.GetActiveExpression(), &core.Expressions[0]);
    core.PopActiveExpression();
    EXPECT_EQ(core.GetActiveExpression(), nullptr);
    core.PopActiveExpression();  // popping an empty stack is harmless
    EXPECT_EQ(core.ExpressionCount, 0);
}

TEST_F(ContextTest, PushedExpressionTakesItsRuleAndFlags) {
    struct Case {
        uint32_t keyType;
        uint32_t propertyFlags;
        uint32_t pushFlags;
        int rule;  // row of the rule table, -1 none
        uint32_t exprFlags;
    };
    // Push flags are translated, not copied: 0x10000 comes out as 0x2, and 0x8000, 0x80000 and 0x1
    // together come out as 0x80008. Key types 12 and 0 find no rule, yet the push still succeeds.
    const Case cases[] = {
        {MS_KEY_ULONGLONG, 0, 0, 1, 0},
        {MS_KEY_STR, 0, 0x10000, 5, 0x2},
        {MS_KEY_RANGE, kRefs1PropertyMetaKeys, 0, 7, 0},  // meta keys win
        {MS_KEY_PAIR, 0, 0x8000 | 0x80000 | 0x1, 9, 0x80008},
        {12, 0, 0, -1, 0},
        {0, 0, 0, -1, 0},
    };
    CmsKey key{0, nullptr};
    for (const auto& c : cases) {
        // Each case gets a new context, so the expression found active at the end can only be the
        // one pushed in this round.
        CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
        SmsPropertyDef1 def{};
        def.KeyType = c.keyType;
        def.PropertyFlags = c.propertyFlags;
        SmsExpression1* e = ctx.PushActiveExpression(nullptr, &key, &def, c.pushFlags);
        ASSERT_NE(e, nullptr);
        // The expression must point at the row of the static table itself, so addresses are
        // compared rather than contents.
        const SmsKeyRule1* want = c.rule < 0 ? nullptr : &CmsKeyRules1::KeyRuleTable[c.rule];
        EXPECT_EQ(e->KeyRule, want) << c.keyType;
        EXPECT_EQ(e->Flags, c.exprFlags) << c.keyType;
        EXPECT_EQ(e->PropertyDef, &def);
        EXPECT_EQ(ctx.GetActiveExpression(), e);
    }
}

TEST_F(ContextTest, AbortRollsBackNewestFirstAndResetsTheContext) {
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    SmsPage1 page{};
    page.Flags = kPageNotInTable;  // stays out of any page table
    // A mark left by an update in progress. The abort has to clear it along with the holds.
    page.UpdateMark = 1;
    AddRecord(ctx, kRefs1UndoInsertEntry, &page);
    AddRecord(ctx, kRefs1UndoUpdateEntry, &page);
    AddRecord(ctx, kRefs1UndoNewPage, &page);
    // Sequences count from 0 and UndoList points at the newest record, so after three records its
    // head carries 2.
    EXPECT_EQ(ctx.UndoList->Sequence, 2u);
    EXPECT_EQ(page.UndoHolds, 3u);
    // The action is left open on purpose: a full abort must bring the depth back to 0 without a
    // matching end call.
    SmsTopLevelAction1 action{};
    ctx.BeginTopLevelAction(&action, false);
    EXPECT_EQ(ctx.TopLevelDepth, 1u);

    // Undoes operation 14, then 7, then 4, the reverse of the order in which they were added.
    // Later changes may build on earlier ones, so the newest has to go first.
    EXPECT_EQ(ctx.Abort(), api::kOk);
    // The new page's place is never looked for again.
    EXPECT_EQ(Trace(), "a14 r7 a7 r4 a4 ");
    EXPECT_EQ(ctx.UndoList, nullptr);
    EXPECT_EQ(ctx.TopLevelDepth, 0u);
    EXPECT_EQ(ctx.Flags & kRefs1CtxAborting, 0u);
    EXPECT_EQ(page.UpdateMark, 0);
    EXPECT_EQ(page.UndoHolds, 0u);
}

TEST_F(ContextTest, CommitMakesRecordsFinalWithoutATreeUpdateWhenNoneIsHeld) {
    // Static because the lambda below captures nothing. A static keeps its value when the test is
    // repeated in one process, hence the reset on the next line.
    static int updates = 0;
    updates = 0;
    CmsUndoDispatch1::SetTreeUpdate([](CmsTrCtx1*, CmsTable1*) -> Result {
        ++updates;
        return api::kOk;
    });
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    // Committing with an empty undo list succeeds and must not start a tree update even though one
    // is asked for.
    EXPECT_EQ(ctx.Commit(true), api::kOk);
    EXPECT_EQ(updates, 0);
    // These two become operations 16 and 17 in the trace. Commit walks the list from the newest
    // just as abort does, so 17 is reported first.
    AddRecord(ctx, kRefs1UndoDeleteQueue);
    AddRecord(ctx, kRefs1UndoReparent);
    // Sets state that belongs to the transaction. After the commit the flags must equal
    // kRefs1CtxRecentPins exactly, so the allocator-locked bit may not carry over into the next
    // transaction.
    ctx.Flags |= kRefs1CtxAllocatorLocked | 0x1;
    EXPECT_EQ(ctx.Commit(true), api::kOk);
    EXPECT_EQ(Trace(), "c17 c16 ");
    EXPECT_EQ(ctx.UndoList, nullptr);
    EXPECT_EQ(ctx.Flags, kRefs1CtxRecentPins);  // kept bits only
    EXPECT_EQ(updates, 0);                      // the records name no table
}

TEST_F(ContextTest, RollbackReportsAFailureOfAnyStepAndSkipsAPlaceNotFound) {
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    SmsPage1 page{};
    page.Flags = kPageNotInTable;
    AddRecord(ctx, kRefs1UndoInsertEntry, &page);  // oldest: succeeds
    AddRecord(ctx, kRefs1UndoUpdateEntry, &page);  // place not found
    AddRecord(ctx, kRefs1UndoTableAllocation);     // fails
    // Not-found counts as nothing to undo and is not reported, while the disk-full status of the
    // newest record is returned. Neither stops the walk: operation 11 fails first, and 7 and 4 are
    // still visited, giving up both page holds.
    g_refindStatus[kRefs1UndoUpdateEntry] = api::kNtNotFound;
    g_abortStatus[kRefs1UndoTableAllocation] = api::kNtDiskFull;
    EXPECT_EQ(ctx.Abort(), api::kNtDiskFull);
    EXPECT_EQ(Trace(), "a11 r7 r4 a4 ");
    EXPECT_EQ(ctx.UndoList, nullptr);
    EXPECT_EQ(page.UndoHolds, 0u);
}

TEST_F(ContextTest, TopLevelActionsNestAndCollapse) {
    // A committed inner action survives the outer abort.
    {
        CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
        // This record has no page, so rollback calls abort without a refind: the trace shows "a4"
        // where a record with a page shows "r4 a4".
        AddRecord(ctx, kRefs1UndoInsertEntry);
        SmsTopLevelAction1 action{};
        ctx.BeginTopLevelAction(&action, false);
        AddRecord(ctx, kRefs1UndoBucketSplit);
        AddRecord(ctx, kRefs1UndoPushRoot);
        EXPECT_EQ(ctx.CommitTopLevelAction(&action), api::kOk);
        EXPECT_EQ(Trace(), "c6 c10 ");
        EXPECT_EQ(ctx.TopLevelDepth, 0u);
        // Drops the inner commits from the trace. What the outer abort does is then seen alone:
        // only operation 4 is left to undo, as 6 and 10 are already final.
        g_seen.clear();
        EXPECT_EQ(ctx.Abort(), api::kOk);
        EXPECT_EQ(Trace(), "a4 ");
    }
    // An aborted inner action undoes only its own records.
    {
        g_seen.clear();
        CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
        AddRecord(ctx, kRefs1UndoInsertEntry);
        SmsTopLevelAction1 action{};
        ctx.BeginTopLevelAction(&action, true);
        AddRecord(ctx, kRefs1UndoBucketSplit);
        EXPECT_EQ(ctx.AbortTopLevelAction(&action), api::kOk);
        EXPECT_EQ(Trace(), "a10 ");
        ASSERT_NE(ctx.UndoList, nullptr);
        EXPECT_EQ(ctx.UndoList->Operation, kRefs1UndoInsertEntry);
        // Makes the surviving outer record final before the context is destroyed. Its commit call
        // lands in g_seen too, which is why the next block clears the trace.
        EXPECT_EQ(ctx.Commit(false), api::kOk);
    }
    // With actions collapsed, an action begun without force concerns the
    // whole transaction: its abort rolls back every record, and its end
    // leaves the depth alone.
    {
        g_seen.clear();
        CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
        ctx.Flags |= kRefs1CtxCollapseActions;
        AddRecord(ctx, kRefs1UndoInsertEntry);
        SmsTopLevelAction1 outer{};
        // Force opens a real level in spite of the collapse flag, so the depth becomes 1. The
        // unforced action begun next leaves it at 1.
        ctx.BeginTopLevelAction(&outer, true);
        SmsTopLevelAction1 action{};
        ctx.BeginTopLevelAction(&action, false);
        EXPECT_EQ(ctx.TopLevelDepth, 1u);
        AddRecord(ctx, kRefs1UndoBucketSplit);
        // Also rolls back the insert that was added before either action began. The depth stays 1
        // because this action never raised it; the forced outer one still has to end.
        EXPECT_EQ(ctx.AbortTopLevelAction(&action), api::kOk);
        EXPECT_EQ(Trace(), "a10 a4 ");
        EXPECT_EQ(ctx.UndoList, nullptr);
        EXPECT_EQ(ctx.TopLevelDepth, 1u);
        ctx.CommitTopLevelAction(&outer);
        EXPECT_EQ(ctx.TopLevelDepth, 0u);
        ctx.CommitTopLevelAction(&action);  // no wrap below zero
        EXPECT_EQ(ctx.TopLevelDepth, 0u);
    }
}

// A context keeps quick indexes for at most three containers at a time. A fourth container is
// turned away without an error and without pushing out an earlier one, so FindQuickIndex may
// answer null after a store and callers must allow for that.
TEST_F(ContextTest, QuickIndexSlotsBelongToThreeContainers) {
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    // Made-up addresses 64 bytes apart, for example 0x10C0 for container 3. They serve only as
    // identities to compare; following one would crash.
    auto c = [](int i) {
        return reinterpret_cast<CmsContainerBase*>(uintptr_t{0x1000} + 64u * uintptr_t(i));
    };
    // Only the addresses of these elements are used, so their values are never set.
    int nodes[5];
    auto quick = [&](int i) { return SmsQuickIndex1{nullptr, &nodes[i], uint64_t(i)}; };
    for (int i = 0; i < 3; ++i) {
        const SmsQuickIndex1 q = quick(i);
        ctx.StoreQuickIndex(c(i), &q);
    }
    const SmsQuickIndex1 fourth = quick(3);
    ctx.StoreQuickIndex(c(3), &fourth);
    EXPECT_EQ(ctx.FindQuickIndex(c(3)), nullptr);
    // The owner's own slot is reused; an empty index is ignored.
    const SmsQuickIndex1 newer = quick(4);
    ctx.StoreQuickIndex(c(1), &newer);
    // An index with a null node must not overwrite a good one: container 2 keeps Result 2 rather
    // than taking 9.
    const SmsQuickIndex1 empty{nullptr, nullptr, 9};
    ctx.StoreQuickIndex(c(2), &empty);
    ASSERT_NE(ctx.FindQuickIndex(c(1)), nullptr);
    EXPECT_EQ(ctx.FindQuickIndex(c(1))->Node, &nodes[4]);
    ASSERT_NE(ctx.FindQuickIndex(c(2)), nullptr);
    EXPECT_EQ(ctx.FindQuickIndex(c(2))->Result, 2u);
    // The reset frees the slots.
    ctx.ReuseTransaction();
    EXPECT_EQ(ctx.FindQuickIndex(c(1)), nullptr);
    // The same store that was turned away above now succeeds, since the reset has given up all
    // three slots.
    ctx.StoreQuickIndex(c(3), &fourth);
    EXPECT_NE(ctx.FindQuickIndex(c(3)), nullptr);
}

// An index entry with a key and a child reference of blobLength checksum
// bytes, in a value of valueLength bytes.
std::vector<uint8_t> DirectorEntry(uint64_t child, uint32_t blobLength, uint32_t valueLength,
                                   uint8_t fill) {
    // The bytes behind a short value are there, so a wrong bound reads them
    // instead of leaving the buffer.
    std::vector<uint8_t> e(16 + 8 + std::max(valueLength, 16u), 0);
    // Lays out a 16-byte header, an 8-byte key left at zero and the value at offset 24. In the
    // value the child address is at 0, the checksum length at 12 and the checksum bytes from 16
    // on. A 24-byte value thus gives an entry of 48 bytes with 8 fill bytes from offset 40.
    auto* h = reinterpret_cast<SmsIndexEntry1*>(e.data());
    h->Length = 24 + valueLength;
    h->KeyOffset = 16;
    h->KeyLength = 8;
    h->DataOffset = 24;
    h->DataLength = valueLength;
    uint8_t* v = e.data() + 24;
    std::memcpy(v, &child, 8);
    std::memcpy(v + 12, &blobLength, 4);
    // The lengths are unsigned, so 12 - 16 would wrap to a huge count. Values of 16 bytes or less
    // get no fill at all.
    std::memset(v + 16, fill, valueLength > 16 ? valueLength - 16 : 0);
    return e;
}

TEST_F(ContextTest, SwapDirectorDataExchangesChildReferencesAndRefusesBadLengths) {
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    // A reference takes 16 bytes plus its checksum, so 8 checksum bytes fill the 24-byte value
    // exactly.
    auto a = DirectorEntry(100, 8, 24, 0xAA);
    auto b = DirectorEntry(200, 8, 24, 0xBB);
    auto* ea = reinterpret_cast<SmsIndexEntry1*>(a.data());
    auto* eb = reinterpret_cast<SmsIndexEntry1*>(b.data());
    ASSERT_EQ(ctx.SwapDirectorData(ea, eb), api::kOk);
    EXPECT_EQ(Refs1ChildPageAddress(ea->DataBytes()), 200u);
    EXPECT_EQ(Refs1ChildPageAddress(eb->DataBytes()), 100u);
    EXPECT_EQ(a[24 + 16], 0xBB);
    EXPECT_EQ(b[24 + 16], 0xAA);
    // The scratch area used for the exchange must be given back, or the next user of it would find
    // it busy.
    EXPECT_EQ(ctx.ScratchBusy, 0u);

    struct Case {
        uint32_t blobA, valueA, blobB, valueB;
    };
    // The first pair is valid on each side, 16 + 8 = 24 and 16 + 4 = 20, but cannot be exchanged
    // in place. In the last, 0xFFFFFFF0 + 16 is 0 in 32 bits, so a plain sum would pass the bound
    // check.
    const Case bad[] = {
        {8, 24, 4, 20},          // lengths differ
        {64, 24, 64, 24},        // blob longer than the value
        {8, 12, 8, 24},          // value too short for a reference
        {0xFFFFFFF0, 24, 8, 24}  // length that would wrap
    };
    for (const auto& c : bad) {
        auto x = DirectorEntry(1, c.blobA, c.valueA, 0x11);
        auto y = DirectorEntry(2, c.blobB, c.valueB, 0x22);
        // Copies taken before the call show that a refusal changes neither entry, so all lengths
        // have to be checked before the first byte is written.
        const auto x0 = x;
        const auto y0 = y;
        EXPECT_EQ(ctx.SwapDirectorData(reinterpret_cast<SmsIndexEntry1*>(x.data()),
                                       reinterpret_cast<SmsIndexEntry1*>(y.data())),
                  api::kNtCorruptTable);
        EXPECT_EQ(x, x0);
        EXPECT_EQ(y, y0);
    }
}

TEST_F(ContextTest, InitTakesTheChecksumBlobOfOneChunk) {
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    struct Case {
        uint32_t kind;
        Result status;
        uint32_t length;
    };
    const Case cases[] = {
        {0, api::kOk, 0}, {1, api::kOk, 4}, {2, api::kOk, 8}, {3, api::kNtInvalidParameter, 0}};
    // One context is initialised again for each kind, so Init must replace what the previous call
    // left in the scratch blob. The blob is only looked at after a success.
    for (const auto& c : cases) {
        EXPECT_EQ(ctx.Init(c.kind), c.status) << c.kind;
        if (c.status == api::kOk) {
            EXPECT_EQ(ctx.ScratchBlob()->ChecksumType, c.kind);
            EXPECT_EQ(ctx.ScratchBlob()->ChecksumLength, c.length);
            // The whole blob, header and checksum, must fit the room the context sets aside for
            // it.
            EXPECT_LE(ctx.ScratchBlob()->TotalLength(),
                      sizeof(SmsChecksumBlob) + CmsTrCtx1::ScratchBlobCapacity());
        }
    }
}

TEST_F(ContextTest, UnpinCommonKeepsHeldAndDirtyPagesInTheTable) {
    CmsPageTable1 table;
    table.Init(m_svc.mm);
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    // Puts a page with a zeroed image into the table. The image comes from the memory manager the
    // table was given, because letting go of a page frees its image as well.
    auto make = [&](uint64_t lcn) {
        SmsPage1* p = table.Insert(nullptr, lcn, 1);
        p->Buffer = static_cast<uint8_t*>(m_svc.mm->Malloc(kRefs1BlockSize, api::kMallocZero));
        return p;
    };
    // Dirty: stays, whatever its pins.
    SmsPage1* dirty = make(10);
    dirty->Flags |= kPageDirty;
    dirty->UnpinCommon(&ctx, 3);
    EXPECT_EQ(table.Lookup(10), dirty);
    EXPECT_EQ(dirty->Buffer, nullptr);  // nothing holds the image
    // Held by an undo record: neither the record nor its image go.
    SmsPage1* held = make(11);
    held->UndoHolds = 1;
    held->UnpinCommon(&ctx, 3);
    EXPECT_EQ(table.Lookup(11), held);
    EXPECT_NE(held->Buffer, nullptr);
    // A newer copy still pinned keeps its base too.
    SmsPage1* base = make(12);
    SmsPage1* copy = make(13);
    // The two pages are linked both ways. The base has no pins or holds of its own; the pinned
    // copy alone keeps it in the table.
    base->NewerCopy = copy;
    copy->BaseCopy = base;
    copy->Pins = 1;
    base->UnpinCommon(&ctx, 3);
    EXPECT_EQ(table.Lookup(12), base);
    // Once the copy lets go, both leave the table with their images.
    copy->Pins = 0;
    copy->UnpinCommon(&ctx, 3);
    EXPECT_EQ(table.Lookup(12), nullptr);
    EXPECT_EQ(table.Lookup(13), nullptr);
    // Cancel: a recently-pinned slot gives back a use first, then an undo
    // hold, then a pin.
    ctx.RecentPins[1] = {held, 2};
    held->Cancel(&ctx);
    EXPECT_EQ(ctx.RecentPins[1].Count, 1u);
    held->Cancel(&ctx);
    EXPECT_EQ(ctx.RecentPins[1].Page, nullptr);
    // The two calls above used up the slot's count of 2 and left the hold alone. With a pin added
    // now, the third call must take the hold and leave the pin, and the fourth takes the pin and
    // lets the page go.
    held->Pins = 1;
    held->Cancel(&ctx);
    EXPECT_EQ(held->UndoHolds, 0u);
    EXPECT_EQ(held->Pins, 1u);
    EXPECT_EQ(table.Lookup(11), held);
    held->Cancel(&ctx);
    EXPECT_EQ(table.Lookup(11), nullptr);
    // Unpin with 0x10 skips the slot rule and the holds.
    SmsPage1* other = make(14);
    other->Pins = 1;
    other->UndoHolds = 1;
    ctx.RecentPins[0] = {other, 1};
    // Only the pin is given up: the slot still counts 1 and the hold is still 1, which is why the
    // page stays in the table.
    other->Unpin(&ctx, 0x10 | 0x2);
    EXPECT_EQ(other->Pins, 0u);
    EXPECT_EQ(ctx.RecentPins[0].Count, 1u);
    EXPECT_EQ(table.Lookup(14), other);
    other->UndoHolds = 0;
    ctx.RecentPins[0] = {};
    // The pin count is already 0. With the hold and the slot cleared by hand, this call finds
    // nothing left that keeps the page and removes it.
    other->Unpin(&ctx, 0);
    EXPECT_EQ(table.Lookup(14), nullptr);
    // Clears what is left, which is the dirty page at 10; the pages at 11 to 14 have already gone.
    table.DeleteAll();
}

// Plain tables with nothing behind them: enough to hold references.
struct Tables {
    // Each table starts with one reference, owned by this helper. Tests declare it before the
    // context, so the context is destroyed first and drops its references before the counts are
    // checked.
    explicit Tables(api::IBaseMemoryManager* mm, int n) {
        for (int i = 0; i < n; ++i) {
            all.push_back(new (mm) CmsBPlusTable1(mm, nullptr, nullptr, nullptr,
                                                  uint64_t(0x700 + i), false, nullptr, nullptr));
        }
    }
    ~Tables() {
        for (auto* t : all) {
            // Acts as a leak check at the end of each test that uses the helper: a reference kept
            // too long gives more than 1, and one released twice gives less.
            EXPECT_EQ(t->RefCount(), 1) << t->ObjectId();
            t->Release();
        }
    }
    // Lends the pointer without adding a reference.
    CmsBPlusTable1* operator[](int i) const { return all[size_t(i)]; }
    std::vector<CmsBPlusTable1*> all;
};

TEST_F(ContextTest, TreeSetsHoldAReferenceAndRefuseAThirteenthTable) {
    Tables t(m_svc.mm, 14);
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    using Add = Result (CmsTrCtx1::*)(CmsBPlusTable1*);
    using Is = bool (CmsTrCtx1::*)(const CmsBPlusTable1*) const;
    // Pairs each add call with its query, so one loop body checks the same limit of 12 on all
    // three sets. The reset inside the loop empties the context for the next pair.
    const std::pair<Add, Is> sets[] = {
        {&CmsTrCtx1::AddAcquiredTree, &CmsTrCtx1::IsTreeAcquired},
        {&CmsTrCtx1::AddActiveInTree, &CmsTrCtx1::IsActiveInTree},
        {&CmsTrCtx1::AddUnacquiredTree, &CmsTrCtx1::IsTreeUnacquired}};
    for (const auto& [add, is] : sets) {
        for (int i = 0; i < 12; ++i) {
            ASSERT_EQ((ctx.*add)(t[i]), api::kOk);
            // One reference is the helper's own and one belongs to the set.
            EXPECT_EQ(t[i]->RefCount(), 2);
        }
        // The thirteenth is refused and holds nothing, so no operation goes
        // on with a table the transaction does not keep alive.
        EXPECT_EQ((ctx.*add)(t[12]), api::kNtNoMemory);
        EXPECT_EQ(t[12]->RefCount(), 1);
        EXPECT_TRUE((ctx.*is)(t[11]));
        EXPECT_FALSE((ctx.*is)(t[12]));
        // Set directly, with no reference taken. The reset must only clear the pointer; releasing
        // t[3] for it as well would bring its count below 1.
        ctx.EnteredTree = t[3];
        ctx.ReuseTransaction();
        EXPECT_EQ(ctx.EnteredTree, nullptr);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(t[i]->RefCount(), 1);
        }
        EXPECT_FALSE((ctx.*is)(t[0]));
    }
}

TEST_F(ContextTest, TopLevelActionReleasesExactlyTheTreesItAdded) {
    Tables t(m_svc.mm, 14);
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    ASSERT_EQ(ctx.AddAcquiredTree(t[0]), api::kOk);
    ASSERT_EQ(ctx.AddAcquiredTree(t[1]), api::kOk);
    ASSERT_EQ(ctx.AddActiveInTree(t[0]), api::kOk);
    SmsTopLevelAction1 action{};
    ctx.BeginTopLevelAction(&action, false);
    ASSERT_EQ(ctx.AddAcquiredTree(t[2]), api::kOk);
    ASSERT_EQ(ctx.AddAcquiredTree(t[3]), api::kOk);
    ASSERT_EQ(ctx.AddActiveInTree(t[4]), api::kOk);
    EXPECT_EQ(ctx.AbortTopLevelAction(&action), api::kOk);
    // One reference from the helper and one from each of the two sets that held t[0] before the
    // action began. Trees 2 to 4 were added inside it and fall back to 1.
    EXPECT_EQ(t[0]->RefCount(), 3);
    EXPECT_EQ(t[1]->RefCount(), 2);
    EXPECT_EQ(t[2]->RefCount(), 1);
    EXPECT_EQ(t[3]->RefCount(), 1);
    EXPECT_EQ(t[4]->RefCount(), 1);
    EXPECT_TRUE(ctx.IsTreeAcquired(t[1]));
    EXPECT_FALSE(ctx.IsTreeAcquired(t[2]));
    EXPECT_EQ(ctx.AcquiredFillMark, 0u);

    // An action begun on a full set adds nothing and releases nothing of
    // the trees held before it.
    for (int i = 2; i < 12; ++i) {
        ASSERT_EQ(ctx.AddAcquiredTree(t[i]), api::kOk);
    }
    SmsTopLevelAction1 full{};
    ctx.BeginTopLevelAction(&full, false);
    EXPECT_EQ(ctx.AddAcquiredTree(t[12]), api::kNtNoMemory);
    EXPECT_EQ(ctx.CommitTopLevelAction(&full), api::kOk);
    EXPECT_EQ(t[5]->RefCount(), 2);
    EXPECT_EQ(ctx.Commit(false), api::kOk);
}

TEST_F(ContextTest, CommitRunsTheTreeUpdateOfTheNewestRecordsBaseTable) {
    static CmsTable1* updated = nullptr;
    static int updates = 0;
    updated = nullptr;
    updates = 0;
    CmsUndoDispatch1::SetTreeUpdate([](CmsTrCtx1* ctx, CmsTable1* table) -> Result {
        ++updates;
        updated = table;
        // The undo list must already be empty when the update runs, so the update does not find
        // records that are being committed.
        EXPECT_EQ(ctx->UndoList, nullptr);
        // A failure here has to come back as the result of Commit, although the records themselves
        // are already final.
        return api::kNtDiskFull;
    });
    Tables t(m_svc.mm, 2);
    auto* child = new (m_svc.mm)
        CmsBPlusTable1(m_svc.mm, t[0], nullptr, nullptr, 0x800, false, nullptr, nullptr);
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    // The older record names t[1] and the newest names a child of t[0]. The update runs once, for
    // t[0] only: the newest record decides, and its table is followed up to its base.
    AddRecord(ctx, kRefs1UndoInsertEntry)->Table = t[1];
    AddRecord(ctx, kRefs1UndoInsertEntry)->Table = child;
    EXPECT_EQ(ctx.Commit(true), api::kNtDiskFull);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(updated, t[0]);
    // Without the update asked for, nothing runs.
    AddRecord(ctx, kRefs1UndoInsertEntry)->Table = child;
    EXPECT_EQ(ctx.Commit(false), api::kOk);
    EXPECT_EQ(updates, 1);
    child->Release();
}

TEST_F(ContextTest, ActiveCursorsOfATableAndItsDescendantsAreCleaned) {
    Tables t(m_svc.mm, 2);
    auto* child = new (m_svc.mm)
        CmsBPlusTable1(m_svc.mm, t[0], nullptr, nullptr, 0x800, false, nullptr, nullptr);
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    CmsMatchAllCursor1* c[4] = {};
    uint64_t words[4] = {1, 2, 3, 4};
    // One cursor on the table itself, one on its child, one on an unrelated table and one on none,
    // so that each way of matching is covered.
    CmsBPlusTable1* on[4] = {t[0], child, t[1], nullptr};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ctx.PopCursor(&c[i]), api::kOk);
        c[i]->ReInit(on[i], nullptr);
        c[i]->PositionWord = &words[i];
        ctx.ListActiveCursor(c[i]);
    }
    CmsMatchAllCursor1* keep = nullptr;
    ASSERT_EQ(ctx.PopCursor(&keep), api::kOk);
    keep->ReInit(t[0], nullptr);
    ctx.ListActiveCursor(keep);

    // The cursor passed as second argument is left listed even though it is on the same table, so
    // a caller can clean all the others and go on with its own.
    ctx.CleanActiveCursor(t[0], keep);
    EXPECT_FALSE(c[0]->ListNode.Listed());
    EXPECT_EQ(c[0]->Transaction, nullptr);
    EXPECT_EQ(words[0], 0u);
    EXPECT_FALSE(c[1]->ListNode.Listed());  // the child's base is t[0]
    EXPECT_EQ(words[1], 0u);
    EXPECT_TRUE(c[2]->ListNode.Listed());  // another table
    EXPECT_EQ(words[2], 3u);
    EXPECT_FALSE(c[3]->ListNode.Listed());  // no table: unlinked only
    EXPECT_EQ(words[3], 4u);
    EXPECT_TRUE(keep->ListNode.Listed());

    // Re-initialising a cursor still enumerating lets its table clean it first.
    keep->PositionWord = &words[0];
    words[0] = 9;
    keep->ReInit(nullptr, nullptr);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(keep->Transaction, nullptr);
    EXPECT_FALSE(keep->ListNode.Listed());
    EXPECT_EQ(keep->EnumeratedTable, nullptr);
    // A cursor given back while listed leaves the list.
    EXPECT_TRUE(c[2]->ListNode.Listed());
    ctx.PushCursor(c[2]);
    EXPECT_FALSE(c[2]->ListNode.Listed());
    // c[2] is left out because it has already been given back above.
    for (auto* x : {c[0], c[1], c[3], keep}) {
        ctx.PushCursor(x);
    }
    EXPECT_EQ(ctx.CursorsLent(), 0u);
    // Released before the helper's destructor checks t[0], the table this child was created on.
    child->Release();
}

TEST_F(ContextTest, DeleteQueueMovesToTheCheckpointAndCountsRefusedFrees) {
    Tables t(m_svc.mm, 1);
    SmsBindable1* bindable = SmsBindable1::Create(m_svc.mm, t[0], nullptr);
    ASSERT_NE(bindable, nullptr);
    CmsTrCtx1 ctx(nullptr, m_svc.mm, m_svc.log);
    // The two ranges, 100 to 103 and 300 to 307, lie far apart, so a count of 2 in the
    // checkpoint's map stands for one range from each entry.
    ASSERT_EQ(bindable->DeleteQueue->AddEntry(&ctx, {100, 4, 100}, nullptr), api::kOk);
    ASSERT_EQ(bindable->DeleteQueue->AddEntry(&ctx, {300, 8, 300}, nullptr), api::kOk);

    // Without the checkpoint's map the ranges stay queued.
    SmsCheckpointContext1 none{};
    ctx.ProcessDeleteQueue(&none, bindable);
    EXPECT_EQ(bindable->DeleteQueue->Count(), 2u);
    EXPECT_EQ(ctx.FreeLcnsFailures, 0u);

    // The table has no allocator to take them: each range still reaches
    // the checkpoint's map, and each refusal is counted.
    CmsRangeMap1 recent(m_svc.mm);
    SmsCheckpointContext1 checkpoint{};
    checkpoint.RecentlyDeallocated = &recent;
    ctx.ProcessDeleteQueue(&checkpoint, bindable);
    EXPECT_TRUE(bindable->DeleteQueue->Empty());
    ASSERT_EQ(recent.Count(), 2u);
    EXPECT_EQ(recent.First()->Start, 100u);
    EXPECT_EQ(recent.Next(recent.First())->Length, 8u);
    EXPECT_EQ(ctx.FreeLcnsFailures, 2u);
    // Whatever action the processing opens must be closed again, even when every free is refused.
    EXPECT_EQ(ctx.TopLevelDepth, 0u);
    // The map needs the context to empty itself, so this happens while both are still alive. The
    // bindable goes next, before the helper checks the table it was created with.
    recent.DeleteAll(&ctx);
    SmsBindable1::Destroy(bindable);
}

}  // namespace
}  // namespace VOZD
