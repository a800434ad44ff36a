// The ReFS 3.x transaction context: pools, tree sets, top-level actions,
// undo records with their rollback, commit and release.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"
#include "vozd/src/refs/tests/pages_kit.h"

namespace {

using namespace VOZD;

// A composite that holds nothing: enough to make B+ table objects for the
// tree sets.
class HollowComposite : public CmsCompositeBase {
public:
    HollowComposite(CFileSystemRefs* volume, api::IBaseMemoryManager* mm)
        : CmsCompositeBase(volume, mm) {}
    // Every root operation answers kNtNotSupported, so a table built on this composite can be
    // created, counted and put in a set, while work that has to reach the root through it gets an
    // error and not a page.
    Result PinRoot(CmsTrCtx*, SmsView*, SmsIndexRoot**, uint32_t, SmsPage**) override {
        return api::kNtNotSupported;
    }
    Result PrepareWriteRoot(CmsTrCtx*, SmsView*, SmsIndexRoot**, SmsIndexRoot**, uint32_t,
                            SmsPage**, SmsPage**) override {
        return api::kNtNotSupported;
    }
    Result LockRoot(CmsTrCtx*, SmsView*, SmsPage**) override { return api::kNtNotSupported; }
    Result FindIndexHeaderInPage(CmsTrCtx*, SmsPage*, uint32_t, SmsIndexHeader**) override {
        return api::kNtNotSupported;
    }
};

// What the tests' undo handlers roll back: rows of a model table, each
// record's saved bytes the key (and for deletions the value after a '=').
std::map<std::string, std::string>* g_model = nullptr;
// Payloads of committed records, in the order the commit handlers ran. Both this and g_model are
// globals because the handlers are plain functions with no place for a fixture pointer; SetUp
// points them at the fixture's members and TearDown clears them.
std::vector<std::string>* g_committed = nullptr;

// The length comes from the record and not from a terminator, since Record saves the characters of
// the string without its closing zero.
std::string SavedString(const SmsUndoRecord* record) {
    return std::string(reinterpret_cast<const char*>(record->SavedBytes()), record->DataLength);
}

// Needs only the key: undoing an insert is an erase, and erasing a key that is already gone
// changes nothing.
Result AbortInsert(CmsTrCtx*, SmsUndoRecord* record) {
    g_model->erase(SavedString(record));
    return api::kOk;
}

// Splits at the first '=', so a key may not contain one, while a value may. A saved "a=1" gives
// key "a" and value "1", and the assignment brings the row back whether or not the key exists at
// that moment.
Result AbortDelete(CmsTrCtx*, SmsUndoRecord* record) {
    const std::string saved = SavedString(record);
    const size_t eq = saved.find('=');
    (*g_model)[saved.substr(0, eq)] = saved.substr(eq + 1);
    return api::kOk;
}

// Appends, so the vector shows the order in which a commit visits its records and not just which
// ones it visited.
Result CommitAny(CmsTrCtx*, SmsUndoRecord* record) {
    g_committed->push_back(SavedString(record));
    return api::kOk;
}

// Goes in the first of the three handler places, ahead of abort and commit. The fixture's usual
// handlers leave that place null, and their records are then rolled back without looking their
// position up again.
Result RefindFails(CmsTrCtx*, SmsUndoRecord*) {
    return api::kNtNotFound;
}

// The context under test is one the fixture makes itself, apart from the context the kit's volume
// already has. The model map stands for the data on disk, so the tests can compare whole states
// before and after a rollback.
class TrCtxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_kit.ok());
        g_model = &m_model;
        g_committed = &m_committed;
        // The dispatch table is static and shared by the whole test process. It is emptied before
        // the two handlers go in, so an operation without a handler here really has none, whatever
        // ran earlier.
        CmsUndoDispatch::Reset();
        CmsUndoDispatch::SetHandler(kRefs3UndoInsertEntry, {nullptr, AbortInsert, CommitAny});
        CmsUndoDispatch::SetHandler(kRefs3UndoDeleteEntry, {nullptr, AbortDelete, CommitAny});
        m_ctx = new CmsTrCtx(m_kit.fs, mm(), log());
        ASSERT_EQ(m_ctx->Init(), api::kOk);
    }
    void TearDown() override {
        // The context goes before the tables because it may still point at them. After that each
        // table must be down to the one reference from its creation: a higher count means that a
        // set or a record kept one, a lower one that too many were dropped.
        delete m_ctx;
        for (CmsBPlusTable* t : m_tables) {
            EXPECT_EQ(t->RefCount(), 1);
            t->Release();
        }
        // The composite goes last, since every table was built on it. It is null in tests that
        // made no table.
        if (m_composite != nullptr) {
            m_composite->Release();
        }
        CmsUndoDispatch::Reset();
        g_model = nullptr;
        g_committed = nullptr;
    }
    api::IBaseMemoryManager* mm() { return m_kit.services.mm; }
    api::IBaseLog* log() { return m_kit.services.log; }

    // The composite is made with the first table and shared by the later ones. The creation
    // reference of each table stays with m_tables, so a test must not release the table itself;
    // TearDown does that.
    CmsBPlusTable* NewTable() {
        if (m_composite == nullptr) {
            m_composite = new (mm()) HollowComposite(m_kit.fs, mm());
        }
        auto* t =
            new (mm()) CmsBPlusTable(nullptr, m_composite, nullptr, false, 0, nullptr, nullptr);
        m_tables.push_back(t);
        return t;
    }

    // The change the transaction makes and its record: an insert saves the
    // key, a delete the key and value.
    void Insert(const std::string& key, const std::string& value) {
        m_model[key] = value;
        Record(kRefs3UndoInsertEntry, key);
    }
    void Delete(const std::string& key) {
        // The value has to be read before the erase, or there would be nothing to save. The
        // subscript would add an empty row for a missing key, and an abort would then bring that
        // row back, so callers delete only keys that exist.
        const std::string saved = key + "=" + m_model[key];
        m_model.erase(key);
        Record(kRefs3UndoDeleteEntry, saved);
    }
    // A record takes two steps: AllocateUndo sizes it for the saved bytes, then FormatUndoRecord
    // copies them in. The last argument, 0, is the offset in the source where the copy begins. A
    // failed assertion here leaves only this helper, and the test goes on.
    void Record(REFS_UNDO_OPERATION op, const std::string& saved) {
        SmsUndoRecord* r = m_ctx->AllocateUndo(nullptr, op, uint32_t(saved.size()), 0);
        ASSERT_NE(r, nullptr);
        m_ctx->FormatUndoRecord(r, nullptr, saved.data());
    }

    refs3_test::Volume m_kit;
    CmsTrCtx* m_ctx = nullptr;
    HollowComposite* m_composite = nullptr;
    std::vector<CmsBPlusTable*> m_tables;
    std::map<std::string, std::string> m_model;
    std::vector<std::string> m_committed;
};

TEST_F(TrCtxTest, UndoRecordLayoutAndAllocation) {
    // 176 bytes with the 88-byte lookup stack, then the saved bytes.
    static_assert(sizeof(SmsLookupStack) != 88 || sizeof(SmsUndoRecord) == 176);
    // The lookup stack must be the last member with no padding after it, because the saved bytes
    // begin right where the structure ends.
    EXPECT_EQ(offsetof(SmsUndoRecord, Stack) + sizeof(SmsLookupStack), sizeof(SmsUndoRecord));
    EXPECT_EQ(sizeof(SmsTopLevelAction) % 8, 0u);

    const uint8_t source[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Length 5 at offset 3: the copy takes source[3] to source[7], the values 3, 4, 5, 6, 7. The
    // offset is given at allocation, while formatting gets the start of the source.
    SmsUndoRecord* r = m_ctx->AllocateUndo(nullptr, kRefs3UndoRootData, 5, 3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->DataLength, 5u);
    EXPECT_EQ(r->SavedLength, 5u);
    EXPECT_EQ(r->Data, r->SavedBytes());
    m_ctx->FormatUndoRecord(r, nullptr, source);
    EXPECT_EQ(std::memcmp(r->SavedBytes(), source + 3, 5), 0);
    EXPECT_EQ(m_ctx->UndoList, r);

    // A range-row deletion saves twice the entry: the entry fills the first half.
    SmsUndoRecord* half = m_ctx->AllocateUndo(nullptr, kRefs3UndoDeleteRangeRow, 8, 0);
    ASSERT_NE(half, nullptr);
    m_ctx->FormatUndoRecord(half, nullptr, source);
    // With a length of 8 only the bytes 0, 1, 2, 3 are copied. Byte 4 of the source is 4, so
    // finding 0 at that place shows that the copy stopped at half and the rest was left zeroed.
    EXPECT_EQ(std::memcmp(half->SavedBytes(), source, 4), 0);
    EXPECT_EQ(half->SavedBytes()[4], 0);
    // New records go in at the head of the list, so following Next leads from newest to oldest and
    // the sequence numbers fall by one at each step. Rollback depends on this order.
    EXPECT_EQ(half->Next, r);
    EXPECT_EQ(half->Sequence, r->Sequence + 1);
    EXPECT_EQ(m_ctx->UndoCount(), 2u);

    // Without undo records the allocator answers the marker, which
    // formatting ignores.
    m_ctx->Flags |= kRefs3CtxNoUndo;
    SmsUndoRecord* marker = m_ctx->AllocateUndo(nullptr, kRefs3UndoInsertEntry, 16, 0);
    EXPECT_TRUE(IsRefs3UndoMarker(marker));
    m_ctx->FormatUndoRecord(marker, nullptr, source);
    EXPECT_EQ(m_ctx->UndoCount(), 2u);
    m_ctx->Flags &= ~kRefs3CtxNoUndo;
    // Neither of the two operations recorded here has a handler in this fixture. Abort still
    // succeeds and empties the list, so a missing handler is no error.
    EXPECT_EQ(m_ctx->Abort(), api::kOk);
    EXPECT_EQ(m_ctx->UndoList, nullptr);
}

TEST_F(TrCtxTest, UndoAllocationOutOfMemory) {
    refs1_test::RefusingMemory refusing(mm());
    CmsTrCtx* other = new CmsTrCtx(m_kit.fs, &refusing, log());
    // Refusal is turned on only after the context is constructed, so the calls under test are the
    // ones that meet it. This context never gets an Init call, and neither call needs one.
    refusing.refuse = true;
    EXPECT_EQ(other->AllocateUndo(nullptr, kRefs3UndoInsertEntry, 8, 0), nullptr);
    EXPECT_EQ(other->AllocateReserveAllocationMap(), api::kErrNoMemory);
    EXPECT_EQ(other->ReserveAllocationMap, nullptr);
    refusing.refuse = false;
    // The earlier refusal left the pointer null and the context usable, so the same call succeeds
    // once memory can be had again.
    EXPECT_EQ(other->AllocateReserveAllocationMap(), api::kOk);
    EXPECT_NE(other->ReserveAllocationMap, nullptr);
    // Deleted while the refusing allocator is still in scope, because the context was given that
    // allocator for its memory.
    delete other;
}

TEST_F(TrCtxTest, PoolsLendSixteenThenRefuse) {
    // Hides the three pooled types behind void pointers, so that one loop can put every pool
    // through the same steps. Each entry has its own lent counter, which shows that the pools are
    // counted separately.
    struct Pool {
        const char* name;
        std::function<Result(void**)> pop;
        std::function<void(void*)> push;
        std::function<uint32_t()> lent;
    };
    const Pool pools[] = {
        {"rows", [&](void** p) { return m_ctx->PopRow(reinterpret_cast<CmsRowWithBuffer**>(p)); },
         [&](void* p) { m_ctx->PushRow(static_cast<CmsRowWithBuffer*>(p)); },
         [&] { return m_ctx->RowsLent(); }},
        {"cursors",
         [&](void** p) { return m_ctx->PopCursor(reinterpret_cast<CmsMatchAllCursor**>(p)); },
         [&](void* p) { m_ctx->PushCursor(static_cast<CmsMatchAllCursor*>(p)); },
         [&] { return m_ctx->CursorsLent(); }},
        {"lookup stacks",
         [&](void** p) { return m_ctx->PopLookupStack(reinterpret_cast<SmsLookupStack**>(p)); },
         [&](void* p) { m_ctx->PushLookupStack(static_cast<SmsLookupStack*>(p)); },
         [&] { return m_ctx->StacksLent(); }},
    };
    for (const Pool& pool : pools) {
        SCOPED_TRACE(pool.name);
        std::vector<void*> lent;
        for (uint32_t i = 0; i < kRefs3PoolSize; ++i) {
            void* p = nullptr;
            ASSERT_EQ(pool.pop(&p), api::kOk);
            ASSERT_NE(p, nullptr);
            // Compares with every object lent so far: handing the same one to two borrowers would
            // let them overwrite each other's state.
            for (void* q : lent) {
                ASSERT_NE(p, q);
            }
            lent.push_back(p);
        }
        // Starts as a non-null value on purpose. The null found afterwards then proves that the
        // failed pop wrote it, so a caller never keeps a stale pointer.
        void* extra = reinterpret_cast<void*>(uintptr_t{1});
        EXPECT_EQ(pool.pop(&extra), api::kNtNoMemory);
        EXPECT_EQ(extra, nullptr);
        EXPECT_EQ(pool.lent(), kRefs3PoolSize);
        // One given back is lent again.
        pool.push(lent[5]);
        // The pool was full and only lent[5] went back, so that is the one object the pop can
        // return. It is still in the vector, which is why the loop below gives it back and no
        // separate push follows.
        void* again = nullptr;
        EXPECT_EQ(pool.pop(&again), api::kOk);
        EXPECT_EQ(again, lent[5]);
        for (void* p : lent) {
            pool.push(p);
        }
        EXPECT_EQ(pool.lent(), 0u);
    }
}

TEST_F(TrCtxTest, PooledObjectsComeBackClean) {
    CmsRowWithBuffer* row = nullptr;
    ASSERT_EQ(m_ctx->PopRow(&row), api::kOk);
    const uint8_t key[] = {1, 2, 3};
    // The row points at a local array. A pooled row that kept these pointers would hand the next
    // borrower addresses from a stack frame that is gone, so the push has to clear them.
    row->Row = CmsRow(key, sizeof(key), key, sizeof(key));
    m_ctx->PushRow(row);
    // Reading the row after its push works because the pool keeps its objects alive; a push ends
    // the loan and frees no memory. The cleaning is therefore seen at the push and not only at the
    // next pop.
    EXPECT_EQ(row->Row.Key.Length, 0u);
    EXPECT_EQ(row->Row.Value, nullptr);

    SmsLookupStack* stack = nullptr;
    ASSERT_EQ(m_ctx->PopLookupStack(&stack), api::kOk);
    stack->SlotIndex = 7;
    stack->KeyHintValue = 9;
    m_ctx->PushLookupStack(stack);
    SmsLookupStack* again = nullptr;
    ASSERT_EQ(m_ctx->PopLookupStack(&again), api::kOk);
    // It has to be the same object as before, otherwise the zeros checked next could come from a
    // stack that was never used.
    EXPECT_EQ(again, stack);
    EXPECT_EQ(again->SlotIndex, 0u);
    EXPECT_EQ(again->KeyHintValue, 0u);
    m_ctx->PushLookupStack(again);
}

TEST_F(TrCtxTest, TreeSetsHoldOneReferenceAndRefuseWhenFull) {
    CmsBPlusTable* a = NewTable();
    bool added = false;
    ASSERT_EQ(m_ctx->AddAcquiredTree(a, &added), api::kOk);
    EXPECT_TRUE(added);
    // Adding a table again is a success, not an error, and the out flag tells the two apart. The
    // count stays at 2, one reference from the creation and one from the set; counting the second
    // add would make it 3 and leave one over after the release.
    ASSERT_EQ(m_ctx->AddAcquiredTree(a, &added), api::kOk);
    EXPECT_FALSE(added);
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(m_ctx->LastAcquiredTree, a);

    struct SetCase {
        const char* name;
        uint32_t slots;
        std::function<Result(CmsBPlusTable*)> add;
        std::function<bool(CmsBPlusTable*)> holds;
    };
    const SetCase sets[] = {
        {"acquired", kRefs3AcquiredSlots,
         [&](CmsBPlusTable* t) { return m_ctx->AddAcquiredTree(t); },
         [&](CmsBPlusTable* t) { return m_ctx->IsTreeAcquired(t); }},
        {"unacquired", kRefs3UnacquiredSlots,
         [&](CmsBPlusTable* t) { return m_ctx->AddUnacquiredTree(t); },
         [&](CmsBPlusTable* t) { return m_ctx->IsTreeUnacquired(t); }},
        {"active-in", kRefs3ActiveInSlots,
         [&](CmsBPlusTable* t) { return m_ctx->AddActiveInTreeEx(t); },
         [&](CmsBPlusTable* t) { return m_ctx->IsActiveInTree(t); }},
    };
    // The sets are filled one after another and not emptied in between, so the acquired set is
    // still full while the other two fill up. Each limit is thus shown to count on its own.
    for (const SetCase& set : sets) {
        SCOPED_TRACE(set.name);
        std::vector<CmsBPlusTable*> held;
        // The acquired set holds `a` already.
        const uint32_t room = set.slots - (set.holds(a) ? 1u : 0u);
        for (uint32_t i = 0; i < room; ++i) {
            CmsBPlusTable* t = NewTable();
            ASSERT_EQ(set.add(t), api::kOk);
            held.push_back(t);
        }
        CmsBPlusTable* late = NewTable();
        EXPECT_EQ(set.add(late), api::kNtNoMemory);
        EXPECT_FALSE(set.holds(late));
        // A refused table must not be referenced: no slot remembers it, so nothing would ever
        // release it again.
        EXPECT_EQ(late->RefCount(), 1);
        // A table the set holds is still answered.
        EXPECT_EQ(set.add(held.back()), api::kOk);
        for (CmsBPlusTable* t : held) {
            EXPECT_EQ(t->RefCount(), 2);
        }
    }
    // The reset after commit lets every reference go (TearDown checks 1).
    EXPECT_EQ(m_ctx->Commit(), api::kOk);
    EXPECT_EQ(m_ctx->AcquiredCount(), 0u);
    EXPECT_EQ(m_ctx->LastAcquiredTree, nullptr);
}

TEST_F(TrCtxTest, IntegrityTreesSetAndClearTheSecondFlag) {
    CmsBPlusTable* plain = NewTable();
    CmsBPlusTable* integrity = NewTable();
    // The bit is set before the table is added, since adding is the moment when the context is
    // seen to count it. The plain table shows that an ordinary add leaves both flag and counter
    // alone.
    integrity->SetTableFlags(0x4);
    ASSERT_EQ(m_ctx->AddAcquiredTree(plain), api::kOk);
    EXPECT_EQ(m_ctx->Flags2 & kRefs3Ctx2IntegrityTree, 0u);
    ASSERT_EQ(m_ctx->AddAcquiredTree(integrity), api::kOk);
    EXPECT_NE(m_ctx->Flags2 & kRefs3Ctx2IntegrityTree, 0u);
    EXPECT_EQ(m_ctx->IntegrityTreeCount, 1u);
    m_ctx->ReleaseAcquiredTrees();
    EXPECT_EQ(m_ctx->Flags2 & kRefs3Ctx2IntegrityTree, 0u);
    EXPECT_EQ(m_ctx->IntegrityTreeCount, 0u);
    EXPECT_EQ(integrity->RefCount(), 1);
}

// Ending an action and giving back its slot are two separate steps. Abort or commit lowers the
// depth and closes the action; ReleaseTopLevelAction returns the slot. Between the two, the closed
// action can still be recognised and a second end refused.
TEST_F(TrCtxTest, TopLevelActionPool) {
    std::vector<SmsTopLevelAction*> open;
    for (uint32_t i = 0; i < kRefs3TopLevelActions; ++i) {
        SmsTopLevelAction* a = nullptr;
        ASSERT_EQ(m_ctx->BeginTopLevelAction(false, &a), api::kOk);
        EXPECT_EQ(a->Marker, kRefs3ActionOpen);
        open.push_back(a);
    }
    EXPECT_EQ(m_ctx->TopLevelDepth, kRefs3TopLevelActions);
    SmsTopLevelAction* ninth = reinterpret_cast<SmsTopLevelAction*>(uintptr_t{8});
    // A refused begin must leave the depth as it was, since no action exists that could later
    // lower it again.
    EXPECT_EQ(m_ctx->BeginTopLevelAction(false, &ninth), api::kNtNoMemory);
    EXPECT_EQ(ninth, nullptr);
    EXPECT_EQ(m_ctx->TopLevelDepth, kRefs3TopLevelActions);

    // An action ended twice: the second end is refused and changes nothing.
    SmsTopLevelAction* last = open.back();
    // The newest action is ended first, as nesting demands. The depth drops from 8 to 7, while the
    // number of lent slots remains 8 until the slot is given back.
    EXPECT_EQ(m_ctx->AbortTopLevelAction(last), api::kOk);
    const uint32_t depth = m_ctx->TopLevelDepth;
    EXPECT_EQ(m_ctx->AbortTopLevelAction(last), api::kNtInvalidTransaction);
    EXPECT_EQ(m_ctx->CommitTopLevelAction(last), api::kNtInvalidTransaction);
    EXPECT_EQ(m_ctx->TopLevelDepth, depth);
    // Its slot stays lent until given back.
    EXPECT_EQ(m_ctx->TopLevelActionsLent(), kRefs3TopLevelActions);
    m_ctx->ReleaseTopLevelAction(last);
    EXPECT_EQ(m_ctx->TopLevelActionsLent(), kRefs3TopLevelActions - 1);

    // An action left open over the transaction's end cannot be ended later.
    SmsTopLevelAction* open0 = open.front();
    EXPECT_EQ(m_ctx->Commit(), api::kOk);
    EXPECT_EQ(m_ctx->TopLevelDepth, 0u);
    // The pointer still leads into the context's own pool, so it may be passed in. The commit
    // closed the action, which keeps a late end from lowering a depth that is already 0.
    EXPECT_EQ(m_ctx->AbortTopLevelAction(open0), api::kNtInvalidTransaction);

    // Release frees all eight.
    EXPECT_EQ(m_ctx->Release(), api::kOk);
    EXPECT_EQ(m_ctx->TopLevelActionsLent(), 0u);
    // Release does more than the reset at commit: it puts both flag words back to their starting
    // state, where the recent-pins flag is the only one set.
    EXPECT_EQ(m_ctx->Flags, kRefs3CtxRecentPins);
    EXPECT_EQ(m_ctx->Flags2, 0u);
    // A counter of 0 alone would not prove that the slots can be used. Opening the full number
    // again does.
    for (uint32_t i = 0; i < kRefs3TopLevelActions; ++i) {
        SmsTopLevelAction* a = nullptr;
        ASSERT_EQ(m_ctx->BeginTopLevelAction(false, &a), api::kOk);
    }
    EXPECT_EQ(m_ctx->Release(), api::kOk);
}

TEST_F(TrCtxTest, AbortRestoresRowsNewestFirst) {
    m_model = {{"a", "1"}, {"b", "2"}};
    const auto before = m_model;
    Insert("c", "3");
    Delete("a");
    Insert("a", "9");  // the same key again: the rollback order matters
    Delete("b");
    EXPECT_EQ(m_ctx->UndoCount(), 4u);
    // Undone newest first: b=2 comes back, the second a is erased, a=1 comes back, c is erased. In
    // the opposite order a=1 would be restored and then erased by the undo of the later insert,
    // and the row would be lost.
    EXPECT_EQ(m_ctx->Abort(), api::kOk);
    EXPECT_EQ(m_model, before);
    EXPECT_EQ(m_ctx->UndoList, nullptr);
    EXPECT_TRUE(m_committed.empty());
}

TEST_F(TrCtxTest, NestedActionsCommitAndAbortTheirOwnRecords) {
    m_model = {{"base", "0"}};
    Insert("t1", "x");  // the transaction's own change
    SmsTopLevelAction* outer = nullptr;
    ASSERT_EQ(m_ctx->BeginTopLevelAction(true, &outer), api::kOk);
    Insert("o1", "x");
    SmsTopLevelAction* inner = nullptr;
    ASSERT_EQ(m_ctx->BeginTopLevelAction(false, &inner), api::kOk);
    Insert("i1", "x");
    Delete("base");
    EXPECT_EQ(m_ctx->TopLevelDepth, 2u);

    // The inner action rolls back only its own changes.
    EXPECT_EQ(m_ctx->AbortTopLevelAction(inner), api::kOk);
    m_ctx->ReleaseTopLevelAction(inner);
    EXPECT_EQ(m_model,
              (std::map<std::string, std::string>{{"base", "0"}, {"t1", "x"}, {"o1", "x"}}));
    // The aborting flag holds only while an action rolls back. If it stayed set, the outer action
    // would go on as though it were being aborted.
    EXPECT_EQ(m_ctx->Flags & kRefs3CtxAborting, 0u);

    // The outer action's changes become final: its records leave the list.
    Insert("o2", "x");
    EXPECT_EQ(m_ctx->CommitTopLevelAction(outer), api::kOk);
    m_ctx->ReleaseTopLevelAction(outer);
    // Commit handlers run newest first too. The inner action's i1 is not among them, because its
    // record went with the abort, and t1 is missing because it lies before the outer action and is
    // now the one record left.
    EXPECT_EQ(m_committed, (std::vector<std::string>{"o2", "o1"}));
    EXPECT_EQ(m_ctx->UndoCount(), 1u);
    EXPECT_EQ(m_ctx->TopLevelDepth, 0u);

    // Aborting the transaction undoes what lies outside the actions only.
    EXPECT_EQ(m_ctx->Abort(), api::kOk);
    EXPECT_EQ(m_model,
              (std::map<std::string, std::string>{{"base", "0"}, {"o1", "x"}, {"o2", "x"}}));
}

TEST_F(TrCtxTest, ActionsReleaseOnlyTheTreesTheyAdded) {
    CmsBPlusTable* before = NewTable();
    CmsBPlusTable* during = NewTable();
    CmsBPlusTable* activeIn = NewTable();
    ASSERT_EQ(m_ctx->AddAcquiredTree(before), api::kOk);
    SmsTopLevelAction* action = nullptr;
    ASSERT_EQ(m_ctx->BeginTopLevelAction(false, &action), api::kOk);
    ASSERT_EQ(m_ctx->AddAcquiredTree(during), api::kOk);
    ASSERT_EQ(m_ctx->AddActiveInTree(activeIn), api::kOk);
    EXPECT_EQ(m_ctx->AbortTopLevelAction(action), api::kOk);
    m_ctx->ReleaseTopLevelAction(action);
    // The table acquired before the action keeps its place and its second reference, while both
    // tables added inside are let go. Releasing the earlier one here would take it from the
    // transaction while it is still in use.
    EXPECT_TRUE(m_ctx->IsTreeAcquired(before));
    EXPECT_FALSE(m_ctx->IsTreeAcquired(during));
    EXPECT_FALSE(m_ctx->IsActiveInTree(activeIn));
    EXPECT_EQ(during->RefCount(), 1);
    EXPECT_EQ(before->RefCount(), 2);
    // A tree acquired after the action is released with the outer ones.
    ASSERT_EQ(m_ctx->AddAcquiredTree(during), api::kOk);
    m_ctx->ReleaseAcquiredTrees();
    EXPECT_EQ(before->RefCount(), 1);
    EXPECT_EQ(during->RefCount(), 1);
}

TEST_F(TrCtxTest, KeepingActionsRestoreTheirSavedState) {
    CmsBPlusTable* table = NewTable();
    m_ctx->CurrentTable = table;
    m_ctx->Flags2 |= kRefs3Ctx2ActionSaved | kRefs3Ctx2Action;
    SmsTopLevelAction* action = nullptr;
    // Opened with true, the action saves the current table and the two flags and starts with both
    // flags cleared. Commit brings them back just as a caller would expect after an abort, even
    // though the table pointer was changed in between.
    ASSERT_EQ(m_ctx->BeginTopLevelAction(true, &action), api::kOk);
    EXPECT_EQ(m_ctx->Flags2 & (kRefs3Ctx2ActionSaved | kRefs3Ctx2Action), 0u);
    m_ctx->CurrentTable = nullptr;
    EXPECT_EQ(m_ctx->CommitTopLevelAction(action), api::kOk);
    m_ctx->ReleaseTopLevelAction(action);
    EXPECT_EQ(m_ctx->CurrentTable, table);
    EXPECT_NE(m_ctx->Flags2 & kRefs3Ctx2ActionSaved, 0u);
    EXPECT_NE(m_ctx->Flags2 & kRefs3Ctx2Action, 0u);
    // Cleared by hand so that the context no longer points at the table when TearDown starts
    // taking things apart.
    m_ctx->CurrentTable = nullptr;
}

TEST_F(TrCtxTest, FailedRefindSkipsTheRollbackAndIsReported) {
    // The abort handler is present and would erase both rows. That they survive shows that a
    // failed first handler keeps the abort handler from running for that record.
    CmsUndoDispatch::SetHandler(kRefs3UndoInsertEntry, {RefindFails, AbortInsert, CommitAny});
    m_model = {};
    Insert("lost", "x");
    Insert("kept", "y");
    // The failure reaches the caller, yet the list is emptied all the same, so the context can be
    // used again and the records are not tried a second time.
    EXPECT_EQ(m_ctx->Abort(), api::kNtNotFound);
    // Nothing was undone at a place not found again; the context is reset.
    EXPECT_EQ(m_model.size(), 2u);
    EXPECT_EQ(m_ctx->UndoList, nullptr);
}

TEST_F(TrCtxTest, CommitFlushesOnlyWhenATreeUpdateIsWanted) {
    struct Case {
        const char* name;
        uint32_t flags2;
        bool withUndo;
        bool flushes;
    };
    const Case cases[] = {
        {"nothing asked", 0, false, false},
        {"nothing asked, undo records", 0, true, false},
        {"update if undo, none", kRefs3Ctx2TreeUpdateIfUndo, false, false},
        {"update if undo, undo records", kRefs3Ctx2TreeUpdateIfUndo, true, true},
        {"update always", kRefs3Ctx2TreeUpdate, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned and not merged, because the standing request survives a commit and would
        // otherwise carry over into the next case.
        m_ctx->Flags2 = c.flags2;
        if (c.withUndo) {
            Insert("k", "v");
        }
        const uint64_t flushes = m_kit.fs->GetFlushCount();
        EXPECT_EQ(m_ctx->Commit(), api::kOk);
        // Code 17 asks the volume for a second checkpoint as well.
        EXPECT_EQ(m_kit.fs->GetFlushCount() > flushes, c.flushes);
        EXPECT_EQ(m_ctx->UndoList, nullptr);
        // The one-time request goes with the reset; the standing one stays.
        EXPECT_EQ(m_ctx->Flags2 & kRefs3Ctx2TreeUpdate, 0u);
        EXPECT_EQ(m_ctx->Flags2 & kRefs3Ctx2TreeUpdateIfUndo,
                  c.flags2 & kRefs3Ctx2TreeUpdateIfUndo);
        // The commit handler runs once for each record whether or not the commit flushes, so the
        // second case reports one payload without any flush.
        EXPECT_EQ(m_committed.size(), c.withUndo ? 1u : 0u);
        m_committed.clear();
    }
    m_ctx->Flags2 = 0;
}

TEST_F(TrCtxTest, CommitReturnsTheFlushFailure) {
    // With no writes allowed, the very first one is refused, and that refusal is what puts the
    // device into the state where flushes fail too. Setting the fields alone would not be enough.
    m_kit.device->cutFlushes = true;
    m_kit.device->allowed = 0;
    uint8_t byte = 0;
    uint64_t offset = 0;
    // One refused write makes the device cut; its flushes fail from now on.
    EXPECT_NE(m_kit.fs->ReadWriteBytes(offset, 1, &byte, RwCmdWrite), api::kOk);
    m_ctx->Flags2 |= kRefs3Ctx2TreeUpdate;
    EXPECT_NE(m_ctx->Commit(), api::kOk);
    // The failure is kept in the context as well as returned, so it can still be read after the
    // commit has ended.
    EXPECT_NE(m_ctx->LastFlushStatus, api::kOk);
}

TEST_F(TrCtxTest, AbortTakesQueuedFreesOffTheQueue) {
    // The real rollback function takes the place of a test handler. No commit function is given:
    // on commit a queued range simply stays in the queue, so there is nothing to do.
    CmsUndoDispatch::SetHandler(kRefs3UndoDeleteQueue,
                                {nullptr, Refs3AbortDeleteQueueUndo, nullptr});
    CmsContainerRangeMap* queue = CmsContainerRangeMap::Create(mm(), 10, 7);
    ASSERT_NE(queue, nullptr);
    uint64_t queued = 0;
    auto enqueue = [&](const RANGE& range) {
        ASSERT_EQ(queue->AddRange(m_ctx, range, nullptr, 0, 0, 0, false, nullptr, nullptr),
                  api::kOk);
        queued += range.Length;
        // The payload is a local, and copying its bytes into the record is enough to outlive it.
        // The queue and the counter it points to are not copied, so both must exist until the
        // record is committed or aborted.
        SmsDeleteQueueUndo payload{range.Start, range.Length, queue, &queued};
        SmsUndoRecord* r = m_ctx->AllocateUndo(nullptr, kRefs3UndoDeleteQueue, sizeof(payload), 0);
        ASSERT_NE(r, nullptr);
        m_ctx->FormatUndoRecord(r, nullptr, &payload);
    };
    const RANGE first{100, 8};
    const RANGE second{300, 4};
    enqueue(first);
    ASSERT_EQ(m_ctx->Commit(), api::kOk);
    enqueue(second);
    EXPECT_TRUE(queue->IsRangeMapped(second));
    // The counter stands at 8 + 4 = 12 before the abort, and the rollback takes off the 4 of the
    // second range. The first record left the list at the commit, so its 8 can no longer be
    // undone.
    EXPECT_EQ(m_ctx->Abort(), api::kOk);
    // The aborted transaction's range leaves the queue; the committed one stays.
    EXPECT_FALSE(queue->IsRangeMapped(second));
    EXPECT_TRUE(queue->IsRangeMapped(first));
    EXPECT_EQ(queued, first.Length);
    // The queue belongs to the test and not to the context. Its ranges are removed before the
    // object is deleted.
    queue->DeleteAll();
    delete queue;
}

TEST_F(TrCtxTest, AbortTakesReservationsOffTheVolume) {
    m_kit.fs->Reservations().ByOperations = 50;
    SmsTopLevelAction* action = nullptr;
    ASSERT_EQ(m_ctx->BeginTopLevelAction(false, &action), api::kOk);
    // The 8 clusters are counted in the context first. Committing the action raises the volume's
    // figure from 50 to 58 and clears the context's amount, but ReservedClusters remembers the 8,
    // so that the abort can subtract exactly that and return to 50.
    m_ctx->AddReservation(8);
    EXPECT_EQ(m_ctx->CommitTopLevelAction(action), api::kOk);
    m_ctx->ReleaseTopLevelAction(action);
    // The action's clusters moved to the volume; the transaction still owes them.
    EXPECT_EQ(m_kit.fs->Reservations().ByOperations, 58u);
    EXPECT_EQ(m_ctx->ReservationAmount, 0u);
    EXPECT_EQ(m_ctx->ReservedClusters, 8u);
    EXPECT_EQ(m_ctx->Abort(), api::kOk);
    EXPECT_EQ(m_kit.fs->Reservations().ByOperations, 50u);
    EXPECT_EQ(m_ctx->ReservedClusters, 0u);
    // The 50 was put there by the test and belongs to no transaction, so the test takes it off
    // again.
    m_kit.fs->Reservations().ByOperations = 0;
}

TEST_F(TrCtxTest, RecordsKeepTheirPagesPinnedUntilTheEnd) {
    SmsPage before{};
    SmsPage after{};
    // Each page starts with a pin held by the test, so the record's pin raises the count to 2 and
    // its release never takes it to 0. These pages are plain locals and must not be treated as
    // pages to give back.
    before.Pins = 1;
    after.Pins = 1;
    before.NewerCopy = &after;
    before.Flags = after.Flags = kRefs3PagePinOnly;
    SmsLookupStack stack{};
    stack.OldPage = &before;
    stack.Page = &after;
    stack.SlotIndex = 3;
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "commit");
        SmsUndoRecord* r = m_ctx->AllocateUndo(nullptr, kRefs3UndoUpdateEntry, 0, 0);
        ASSERT_NE(r, nullptr);
        // The record takes both pages from the lookup stack, old one first, and pins each. The
        // marks tell them apart: the old page counts as deleted, the new one as the newer copy.
        // Without the pins a page could go while a rollback still needs it.
        m_ctx->FormatUndoRecord(r, &stack, nullptr);
        EXPECT_EQ(r->Pages[0], &before);
        EXPECT_EQ(r->Pages[1], &after);
        EXPECT_EQ(r->MarkKind[0], kRefs3MarkUpdate | kRefs3MarkDeleted);
        EXPECT_EQ(r->MarkKind[1], kRefs3MarkUpdate | kRefs3MarkNewerCopy);
        EXPECT_EQ(r->Stack.SlotIndex, 3u);
        EXPECT_EQ(before.Pins, 2u);
        EXPECT_EQ(after.Pins, 2u);
        // This operation has no handler in the fixture, so the abort has nothing to roll back, and
        // the pins must go all the same.
        EXPECT_EQ(abort ? m_ctx->Abort() : m_ctx->Commit(), api::kOk);
        EXPECT_EQ(before.Pins, 1u);
        EXPECT_EQ(after.Pins, 1u);
    }
}

TEST_F(TrCtxTest, ExpressionsMapFlagsAndPickRules) {
    SmsPropertyDef def{};
    const CmsKey key{0, nullptr};
    struct Case {
        uint32_t keyType;
        uint32_t propertyFlags;
        const SmsKeyRule* rule;
    };
    // Types 1, 9 and 11 name their row in the first table directly, while 4097 and 4098 begin
    // again at row 0 of the second. The meta-keys property wins over the type, so type 3 gets the
    // meta row. One past either range, 12 or 4099, gives no rule.
    const Case rules[] = {
        {1, 0, &CmsKeyRules::KeyRuleTable[1]},
        {9, 0, &CmsKeyRules::KeyRuleTable[9]},
        {11, 0, &CmsKeyRules::KeyRuleTable[11]},
        {3, kRefs3PropertyMetaKeys, &CmsKeyRules::KeyRuleTable[kRefs3MetaRuleRow]},
        {4097, 0, &CmsKeyRules::KeyRuleTable2[0]},
        {4098, 0, &CmsKeyRules::KeyRuleTable2[1]},
        {12, 0, nullptr},
        {4099, 0, nullptr},
    };
    for (const Case& c : rules) {
        SCOPED_TRACE(c.keyType);
        def.KeyType = c.keyType;
        def.PropertyFlags = c.propertyFlags;
        SmsExpression* e = m_ctx->PushActiveExpression(nullptr, &key, &def, 0);
        // A type without a rule still gets its expression, with a null KeyRule. Code that uses the
        // rule has to test for that.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->KeyRule, c.rule);
        // The eight rule cases and seven flag cases make fifteen pushes, more than the nine places
        // of the context, so each round must give its place back.
        m_ctx->PopActiveExpression();
    }
    // Each bit is mapped separately and the results are combined: 0x98000 is 0x80000 + 0x10000 +
    // 0x8000 and becomes 0x80000 + 0x2 + 0x8 = 0x8000A. Bit 0x1 has no counterpart and is dropped,
    // while the two high bits pass through unchanged.
    const std::pair<uint32_t, uint32_t> flags[] = {
        {0x10000, 0x2},           {0x20000, 0x4},     {0x8000, 0x8},
        {0x80000, 0x80000},       {0x98000, 0x8000A}, {0x1, 0},
        {0x40000000, 0x40000000},
    };
    def.KeyType = 1;
    def.PropertyFlags = 0;
    for (const auto& [push, expression] : flags) {
        SCOPED_TRACE(push);
        SmsExpression* e = m_ctx->PushActiveExpression(nullptr, &key, &def, push);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Flags, expression);
        EXPECT_EQ(m_ctx->GetActiveExpression(), e);
        m_ctx->PopActiveExpression();
    }
    // Nine expressions in a context, two in a bare core.
    for (uint32_t i = 0; i < kRefs3CtxExpressions; ++i) {
        ASSERT_NE(m_ctx->PushActiveExpression(nullptr, &key, &def, 0), nullptr);
    }
    EXPECT_EQ(m_ctx->PushActiveExpression(nullptr, &key, &def, 0), nullptr);
    CmsTransactionCore core(m_kit.fs, mm(), log());
    EXPECT_NE(core.PushActiveExpression(nullptr, &key, &def, 0), nullptr);
    EXPECT_NE(core.PushActiveExpression(nullptr, &key, &def, 0), nullptr);
    EXPECT_EQ(core.PushActiveExpression(nullptr, &key, &def, 0), nullptr);
    // The refused third push did not move the top, so the active expression is still the second
    // one.
    EXPECT_EQ(core.GetActiveExpression(), &core.Expressions[1]);
}

TEST_F(TrCtxTest, DirectorDataSwapsOnlyWhenBothFit) {
    // Two normal entries whose data is a 40-byte reference with an n-byte blob.
    auto makeEntry = [](std::vector<uint8_t>& bytes, uint8_t fill, uint32_t blob) {
        // With an 8-byte blob the data is 48 bytes and the entry 16 + 8 + 48 = 72; with 16 bytes
        // it is 56 and 80. The key takes bytes 16 to 23, the data starts at 24.
        const uint32_t data = 40 + blob;
        bytes.assign(RefsAlign8(16 + 8 + data), 0);
        auto* e = reinterpret_cast<SmsIndexEntry*>(bytes.data());
        e->Length = uint32_t(bytes.size());
        e->KeyOffset = 16;
        e->KeyLength = 8;
        e->DataOffset = 24;
        e->DataLength = data;
        std::memset(bytes.data() + 24, fill, data);
        // The blob length sits 36 bytes into the reference, its last four bytes. It is written
        // after the fill, which covers the whole data and would overwrite it.
        std::memcpy(bytes.data() + 24 + 36, &blob, 4);
        return e;
    };
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    SmsIndexEntry* ea = makeEntry(a, 0xAA, 8);
    SmsIndexEntry* eb = makeEntry(b, 0xBB, 8);
    EXPECT_EQ(m_ctx->SwapDirectorData(ea, eb), api::kOk);
    EXPECT_EQ(a[24], 0xBB);
    EXPECT_EQ(b[24], 0xAA);

    // Lengths that differ, or a blob length reaching past the entry: no change.
    std::vector<uint8_t> c;
    SmsIndexEntry* ec = makeEntry(c, 0xCC, 16);
    // The data lengths are 48 and 56, so a swap would run past the shorter entry or leave part of
    // the longer one behind. The check comes before any byte moves, and the first entry keeps the
    // 0xBB it got from the good swap.
    EXPECT_EQ(m_ctx->SwapDirectorData(ea, ec), api::kNtCorruptTable);
    EXPECT_EQ(a[24], 0xBB);
    const uint32_t huge = 0x10000;
    // Both entries now have 56 bytes of data, so the comparison of lengths alone would let them
    // through. Only the stored blob length of 65536, far beyond the 16 bytes present, makes this
    // swap fail.
    std::memcpy(c.data() + 24 + 36, &huge, 4);
    std::vector<uint8_t> d;
    SmsIndexEntry* ed = makeEntry(d, 0xDD, 16);
    EXPECT_EQ(m_ctx->SwapDirectorData(ec, ed), api::kNtCorruptTable);
    EXPECT_EQ(d[24], 0xDD);
}

TEST_F(TrCtxTest, QuickIndexesPerComposite) {
    // An invented address is enough, because the owner serves only as a key to compare and is not
    // followed.
    auto* owner = reinterpret_cast<CmsCompositeBase*>(uintptr_t{0x1000});
    SmsQuickIndex quick{};
    m_ctx->StoreQuickIndex(owner, &quick);  // no node: ignored
    EXPECT_EQ(m_ctx->FindQuickIndex(owner), nullptr);
    // Any non-null pointer will do as the node, so the structure points at itself. The node is
    // what marks an entry as usable: the store before this one had none and left nothing to find.
    quick.Node = &quick;
    quick.SlotIndex = 4;
    m_ctx->StoreQuickIndex(owner, &quick);
    ASSERT_NE(m_ctx->FindQuickIndex(owner), nullptr);
    EXPECT_EQ(m_ctx->FindQuickIndex(owner)->SlotIndex, 4u);
    // Reuse forgets the owners.
    EXPECT_EQ(m_ctx->Commit(), api::kOk);
    // A quick index is a hint about a place in a tree. It must not outlive the transaction, since
    // the tree may have changed by the next one.
    EXPECT_EQ(m_ctx->FindQuickIndex(owner), nullptr);
}

}  // namespace

namespace {

TEST(TrCtxRelease, TheVolumesContextFlushesAPendingFlush) {
    refs3_test::Volume kit;
    ASSERT_TRUE(kit.ok());
    VOZD::CmsTrCtx* own = kit.ctx;
    ASSERT_EQ(kit.fs->GetVolumeContext(), own);
    const uint64_t flushes = kit.fs->GetFlushCount();
    // Releasing the context without a pending request must not flush. This call sets the baseline
    // for the next one, where the request makes exactly one flush and is used up by it.
    EXPECT_EQ(own->Release(), api::kOk);
    EXPECT_EQ(kit.fs->GetFlushCount(), flushes);
    kit.fs->FlushPending() = true;
    EXPECT_EQ(own->Release(), api::kOk);
    EXPECT_EQ(kit.fs->GetFlushCount(), flushes + 1);
    EXPECT_FALSE(kit.fs->FlushPending());
    // Another context of the volume does not flush it.
    VOZD::CmsTrCtx other(kit.fs, kit.services.mm, kit.services.log);
    kit.fs->FlushPending() = true;
    EXPECT_EQ(other.Release(), api::kOk);
    EXPECT_EQ(kit.fs->GetFlushCount(), flushes + 1);
    kit.fs->FlushPending() = false;
}

}  // namespace

namespace {

using namespace VOZD;

// Keys {u32 low, u32 high} of a ULONGLONG table: MatchLong selects by the high word.
class CursorTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_kit.ok());
        m_def.KeyType = MS_KEY_ULONGLONG;
        // The table gets the address of m_def, so the definition has to live as long as the table.
        // As a member it does: TearDown releases the table before the members are destroyed.
        m_table = new (m_kit.services.mm) CmsAvlTable(m_kit.services.mm, &m_def);
        for (const uint64_t k : m_keys) {
            const uint64_t value = k * 10;
            const CmsRow row(&k, 8, &value, 8);
            ASSERT_EQ(m_table->AddToIndex(m_kit.ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0),
                      api::kOk);
        }
    }
    void TearDown() override {
        if (m_table != nullptr) {
            m_table->Release();
        }
    }
    // The keys the cursor walks from start, in the direction.
    std::vector<uint64_t> Walk(CmsTableCursor* cursor, uint32_t direction) {
        std::vector<uint64_t> seen;
        CmsRowWithBuffer* out = nullptr;
        EXPECT_EQ(m_kit.ctx->PopRow(&out), api::kOk);
        // The limit is far above the five rows. It keeps a cursor that never advances from hanging
        // the test, and shows up as a list that is too long.
        for (int i = 0; i < 64; ++i) {
            // The first call positions, the next ones step past the row.
            const uint32_t flags = direction | (i == 0 ? 0u : kRefs3EnumStep);
            const Result status = m_table->Enumerate(m_kit.ctx, cursor, flags, out, 0);
            if (status != api::kOk) {
                // Running out of rows is the one proper end of a walk. Any other status is a real
                // error and would otherwise look like a short list.
                EXPECT_EQ(status, api::kNtNoMoreMatches);
                break;
            }
            uint64_t k = 0;
            EXPECT_EQ(out->Row.Key.Length, 8u);
            std::memcpy(&k, out->Row.Key.Data, 8);
            seen.push_back(k);
        }
        m_kit.ctx->PushRow(out);
        return seen;
    }

    refs3_test::Volume m_kit;
    SmsPropertyDef m_def{};
    CmsAvlTable* m_table = nullptr;
    // Ascending as whole 64-bit values, which is the order a walk returns. The high words are 1,
    // 1, 2, 2, 3, while the low words 1, 5, 3, 4, 2 are out of order, so a comparison by the low
    // word would be noticed.
    const std::vector<uint64_t> m_keys = {0x0000000100000001ull, 0x0000000100000005ull,
                                          0x0000000200000003ull, 0x0000000200000004ull,
                                          0x0000000300000002ull};
};

TEST_F(CursorTableTest, PooledCursorWalksEveryRow) {
    CmsMatchAllCursor* cursor = nullptr;
    ASSERT_EQ(m_kit.ctx->PopCursor(&cursor), api::kOk);
    const uint64_t start = 0;
    const CmsRow row(&start, 8, nullptr, 0);
    // A cursor from the pool is bound to no table until ReInit gives it one and a start row. Key 0
    // is not in the table and lies below all of them, so the walk begins at the first row.
    cursor->ReInit(m_table, &row);
    EXPECT_EQ(Walk(cursor, kRefs3EnumForward), m_keys);
    m_kit.ctx->PushCursor(cursor);
    EXPECT_EQ(m_kit.ctx->CursorsLent(), 0u);
}

TEST_F(CursorTableTest, MatchLongStopsAtTheNextHighWord) {
    const uint64_t start = 0x0000000200000000ull;
    const CmsRow row(&start, 8, nullptr, 0);
    CmsMatchLongCursor cursor(m_table, &row, m_kit.services.mm);
    // The start key has high word 2 and low word 0 and matches no row, so the walk begins at the
    // next one, low word 3. After low word 4 comes high word 3, which ends it.
    EXPECT_EQ(Walk(&cursor, kRefs3EnumForward),
              (std::vector<uint64_t>{0x0000000200000003ull, 0x0000000200000004ull}));
    m_table->EnumerateWithCursorClean(m_kit.ctx, &cursor);
    // Backward, other high words are skipped to the table's start.
    const uint64_t last = 0x0000000200000004ull;
    const CmsRow from(&last, 8, nullptr, 0);
    CmsMatchLongCursor back(m_table, &from, m_kit.services.mm);
    // This start key exists and is returned first. The rows with high word 1 are passed over
    // without being returned, and the walk still ends with the usual no-more-matches status.
    EXPECT_EQ(Walk(&back, kRefs3EnumBackward),
              (std::vector<uint64_t>{0x0000000200000004ull, 0x0000000200000003ull}));
    m_table->EnumerateWithCursorClean(m_kit.ctx, &back);
}

TEST_F(CursorTableTest, CommitAndCleanLetListedCursorsGo) {
    const uint64_t start = 0;
    const CmsRow row(&start, 8, nullptr, 0);
    CmsMatchAllCursor a(m_kit.services.mm);
    CmsMatchAllCursor b(m_kit.services.mm);
    a.ReInit(m_table, &row);
    b.ReInit(m_table, &row);
    // The list runs through a node inside each cursor. These cursors are locals, so both must be
    // off the list before they go out of scope, or it would lead into dead stack memory.
    m_kit.ctx->ListActiveCursor(&a);
    m_kit.ctx->ListActiveCursor(&b);
    EXPECT_TRUE(a.ListNode.Listed());
    // Cleaning the table's cursors keeps the one asked for.
    m_kit.ctx->CleanActiveCursor(m_table, &b);
    EXPECT_FALSE(a.ListNode.Listed());
    EXPECT_TRUE(b.ListNode.Listed());
    // The commit takes off the cursor that the cleaning spared, so no cursor stays listed past the
    // transaction.
    EXPECT_EQ(m_kit.ctx->Commit(), api::kOk);
    EXPECT_FALSE(b.ListNode.Listed());
}

}  // namespace

namespace {

using namespace VOZD;

// A B+ table object whose tree update only counts and answers what it is told.
class CountingTable : public CmsBPlusTable {
public:
    explicit CountingTable(CmsCompositeBase* composite)
        : CmsBPlusTable(nullptr, composite, nullptr, false, 0, nullptr, nullptr) {}
    Result UpdateTree(CmsTrCtx*, SmsCheckpointContext* checkpoint, uint32_t mode, uint64_t*,
                      bool*) override {
        // The call is counted before the set answer is returned, so a failing update is counted
        // too. No tree is touched.
        ++updates;
        lastMode = mode;
        lastCheckpoint = checkpoint;
        return answer;
    }
    int updates = 0;
    uint32_t lastMode = 0;
    // Starts as a non-null value, so finding null later proves that the update was called with a
    // null checkpoint.
    SmsCheckpointContext* lastCheckpoint = reinterpret_cast<SmsCheckpointContext*>(1);
    Result answer = api::kOk;
};

class TrCtxTreeUpdateTest : public ::testing::Test {
protected:
    // These tests use the volume's own context, unlike the first fixture.
    void SetUp() override {
        ASSERT_TRUE(m_kit.ok());
        // The records here carry no saved rows: no owner rolls them back.
        CmsUndoDispatch::Reset();
        m_composite = new (m_kit.services.mm) HollowComposite(m_kit.fs, m_kit.services.mm);
        m_table = new (m_kit.services.mm) CountingTable(m_composite);
    }
    void TearDown() override {
        // The records take and drop references to this table, so the count is checked here once
        // more, after every test.
        EXPECT_EQ(m_table->RefCount(), 1);
        m_table->Release();
        m_composite->Release();
    }
    void RecordFor(REFS_UNDO_OPERATION op) {
        SmsUndoRecord* r = m_kit.ctx->AllocateUndo(m_table, op, 0, 0);
        ASSERT_NE(r, nullptr);
        m_kit.ctx->FormatUndoRecord(r, nullptr, nullptr);
    }

    refs3_test::Volume m_kit;
    HollowComposite* m_composite = nullptr;
    CountingTable* m_table = nullptr;
};

TEST_F(TrCtxTreeUpdateTest, CommitRunsTheNewestTablesUpdateWhenWanted) {
    RecordFor(kRefs3UndoUpdateEntry);
    EXPECT_EQ(m_kit.ctx->Commit(), api::kOk);
    EXPECT_EQ(m_table->updates, 0);

    // The request is set once and survives the commits, so the failing commit further down needs
    // only a new record to run the update again.
    m_kit.ctx->Flags2 |= kRefs3Ctx2TreeUpdateIfUndo;
    RecordFor(kRefs3UndoUpdateEntry);
    const uint64_t flushes = m_kit.fs->GetFlushCount();
    EXPECT_EQ(m_kit.ctx->Commit(), api::kOk);
    EXPECT_EQ(m_table->updates, 1);
    EXPECT_EQ(m_table->lastMode, 1u);
    EXPECT_EQ(m_table->lastCheckpoint, nullptr);
    EXPECT_GT(m_kit.fs->GetFlushCount(), flushes);

    // A failed tree update is the commit's answer, not success.
    m_table->answer = api::kNtDiskFull;
    RecordFor(kRefs3UndoUpdateEntry);
    // The update counter still rises to 2, so the failure comes from the table's answer and not
    // from an update that was left out.
    EXPECT_EQ(m_kit.ctx->Commit(), api::kNtDiskFull);
    EXPECT_EQ(m_table->updates, 2);
    m_kit.ctx->Flags2 = 0;
}

TEST_F(TrCtxTreeUpdateTest, TableRecordsHoldTheirTableUntilTheyGo) {
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "commit");
        // Records about a table's existence need the object itself at rollback, so they take a
        // reference and raise the count to 2. A row record takes none, and whoever makes it has to
        // keep the table alive until the transaction ends.
        RecordFor(kRefs3UndoCreateTable);
        EXPECT_EQ(m_table->RefCount(), 2);
        RecordFor(kRefs3UndoUpdateEntry);  // holds nothing
        EXPECT_EQ(m_table->RefCount(), 2);
        EXPECT_EQ(abort ? m_kit.ctx->Abort() : m_kit.ctx->Commit(), api::kOk);
        EXPECT_EQ(m_table->RefCount(), 1);
    }
}

TEST_F(TrCtxTreeUpdateTest, CleanupLookupStackUnpinsBothPages) {
    SmsPage current{};
    SmsPage old{};
    current.Pins = 2;
    old.Pins = 2;
    current.Flags = old.Flags = kRefs3PagePinOnly;
    SmsLookupStack stack{};
    stack.Page = &current;
    stack.OldPage = &old;
    stack.SlotIndex = 4;
    // Each page loses exactly one pin. The pointers are cleared with it, so that cleaning the same
    // stack again cannot unpin a second time.
    EXPECT_EQ(m_kit.ctx->CleanupLookupStack(&stack), api::kOk);
    EXPECT_EQ(current.Pins, 1u);
    EXPECT_EQ(old.Pins, 1u);
    EXPECT_EQ(stack.Page, nullptr);
    EXPECT_EQ(stack.OldPage, nullptr);
    EXPECT_EQ(stack.SlotIndex, 0u);
    // An empty stack is nothing to do.
    EXPECT_EQ(m_kit.ctx->CleanupLookupStack(&stack), api::kOk);
}

}  // namespace

namespace {

TEST(UndoDispatch, EveryOwnerFillsItsRows) {
    VOZD::Refs3InstallUndoHandlers();
    // The delete queue (the context's), row changes (B+ table), reparenting
    // (roots), new pages (volume).
    for (const uint32_t op : {16u, 2u, 4u, 7u, 12u, 18u, 14u}) {
        SCOPED_TRACE(op);
        EXPECT_NE(VOZD::CmsUndoDispatch::Handler(op).Abort, nullptr);
    }
    EXPECT_EQ(VOZD::CmsUndoDispatch::Handler(16).Abort, VOZD::Refs3AbortDeleteQueueUndo);
    // The null commit entry is intended, as queued ranges need no work at commit. Callers have to
    // test each entry before using it.
    EXPECT_EQ(VOZD::CmsUndoDispatch::Handler(16).Commit, nullptr);
    // Operations nothing makes, and numbers past the table, have no handler.
    EXPECT_EQ(VOZD::CmsUndoDispatch::Handler(37).Abort, nullptr);
    // The largest 32-bit number checks the bound: a lookup must compare before it indexes, and
    // answers empty entries for anything outside.
    EXPECT_EQ(VOZD::CmsUndoDispatch::Handler(0xFFFFFFFF).Commit, nullptr);
    // The table is shared by the whole process, so the installed handlers are taken out again for
    // the tests that follow.
    VOZD::CmsUndoDispatch::Reset();
    EXPECT_EQ(VOZD::CmsUndoDispatch::Handler(16).Abort, nullptr);
}

}  // namespace

namespace {

TEST(TrCtxInit, TheScratchBlobFollowsTheClusterSize) {
    struct Case {
        uint32_t clusterSize;
        uint8_t kind;
        uint32_t entryBytes;  // one metadata page's checksums
    };
    // The byte counts follow from page and checksum size: 16 KiB / 4 KiB = 4 checksums of 4 bytes
    // make 16, and a single 8-byte checksum for the 64 KiB page makes 8.
    const Case cases[] = {
        {4096, 1, 16},  // 16 KiB page, CRC-32C per 4 KiB
        {65536, 2, 8},  // 64 KiB page, one CRC-64
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusterSize);
        refs3_test::VolumeOptions options;
        options.clusterSize = c.clusterSize;
        options.clusters = 256;
        refs3_test::Volume kit(options);
        ASSERT_TRUE(kit.ok());
        // Declared after the kit, so it is destroyed first, while the volume and its memory
        // services still exist.
        VOZD::CmsTrCtx ctx(kit.fs, kit.services.mm, kit.services.log);
        ASSERT_EQ(ctx.Init(), api::kOk);
        EXPECT_EQ(ctx.ScratchBlob()->ChecksumType, c.kind);
        EXPECT_EQ(ctx.ScratchBlob()->ChecksumLength, c.entryBytes);
        EXPECT_NE(ctx.PinCache, nullptr);
        EXPECT_EQ(ctx.Upcase, kit.fs->GetUpcase());
    }
    // Without a volume there is no geometry to choose from.
    testing_services::EngineServices services;
    // Construction accepts a null volume; it is Init that refuses. Its status therefore has to be
    // checked before the context is used.
    VOZD::CmsTrCtx bare(nullptr, services.mm, services.log);
    EXPECT_EQ(bare.Init(), api::kNtNotSupported);
}

}  // namespace
