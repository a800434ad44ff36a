// The transaction context of the ReFS 1.x engine.
#include "vozd/src/refs/refs1_trctx.h"

#include <new>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_schema.h"

namespace VOZD {

namespace {

// Runs a transaction over B+ tables: changes are linked as undo records, newest first, and commit
// or abort walks that list, calls the handler registered for each record's operation, drops the
// record's page holds and frees it. Top-level actions save the list head and the tree-set fill
// marks, so a nested part can end alone. The tree sets hold counted references, released after the
// undo records are settled. Rows, cursors and lookup stacks are lent from fixed pools tracked by
// bitmaps. A final commit may also run the registered tree update on the base of the last changed
// table.
const char kSource[] = "fsrefs";

// Shared by all contexts and indexed by undo operation. The entry is looked up when a record is
// committed or aborted, not when it is linked, so replacing a handler also affects records already
// on a list.
SmsUndoHandler1 g_handlers[kRefs1UndoOperations];
CmsUndoDispatch1::TreeUpdateFn g_treeUpdate = nullptr;
// Its callbacks are null, which commit and abort test for. It has static storage because Handler
// returns a reference to it.
const SmsUndoHandler1 kNoHandler{};

// First empty slot of a set at or above `from`; the set size when full.
uint32_t FirstEmpty(CmsBPlusTable1* const* set, uint32_t from) {
    // Sets are filled without gaps, so the first null is the end. With slots 0 to 2 taken, a
    // search from 0 gives 3, and so does a search from 2.
    uint32_t i = from;
    while (i < kRefs1TreeSetSize && set[i] != nullptr) {
        ++i;
    }
    return i;
}

// Looks from slot 0 whatever the current fill mark is, so trees held by an enclosing action are
// found too. The first empty slot ends the search, which relies on the sets having no gaps.
bool InSet(CmsBPlusTable1* const* set, const CmsBPlusTable1* table) {
    for (uint32_t i = 0; i < kRefs1TreeSetSize && set[i] != nullptr; ++i) {
        if (set[i] == table) {
            return true;
        }
    }
    return false;
}

// Gives the lowest free pool slot, or -1 when every slot is lent. Map 0x5 (slots 0 and 2 lent)
// gives 1.
int FirstClearBit(uint32_t map) {
    for (int i = 0; i < int(kRefs1PoolSize); ++i) {
        if ((map & (1u << i)) == 0) {
            return i;
        }
    }
    return -1;
}

// Resets the one page mark that the record's kind names. Any other kind leaves the page as it is,
// and a null page is an unused place in the record.
void ClearMark(SmsPage1* page, uint32_t kind) {
    if (page == nullptr) {
        return;
    }
    if (kind == kRefs1MarkUpdate) {
        page->UpdateMark = 0;
    } else if (kind == kRefs1MarkDeleted) {
        page->DeletedMark = 0;
    }
}

}  // namespace

// ---- dispatch ----

const SmsUndoHandler1& CmsUndoDispatch1::Handler(uint32_t operation) {
    // An operation outside the table gets the empty handler, so its record is still unlinked, its
    // pages released and its memory freed; only the callbacks are skipped.
    return operation < kRefs1UndoOperations ? g_handlers[operation] : kNoHandler;
}

void CmsUndoDispatch1::SetHandler(uint32_t operation, const SmsUndoHandler1& handler) {
    // An operation outside the table is ignored without a report.
    if (operation < kRefs1UndoOperations) {
        g_handlers[operation] = handler;
    }
}

CmsUndoDispatch1::TreeUpdateFn CmsUndoDispatch1::TreeUpdate() {
    return g_treeUpdate;
}

void CmsUndoDispatch1::SetTreeUpdate(TreeUpdateFn fn) {
    g_treeUpdate = fn;
}

void CmsUndoDispatch1::Reset() {
    for (auto& h : g_handlers) {
        h = SmsUndoHandler1{};
    }
    g_treeUpdate = nullptr;
}

// ---- core ----

CmsTransactionCore1::CmsTransactionCore1(CFileSystemRefs1* volume, api::IBaseMemoryManager* mm,
                                         api::IBaseLog* log)
    : Volume(volume), Flags(0), Expressions{}, ExpressionCount(0), m_mm(mm), m_log(log) {}

// The expressions form a stack and the top one is active. The test for zero keeps the index from
// wrapping below the first slot.
SmsExpression1* CmsTransactionCore1::GetActiveExpression() {
    return ExpressionCount == 0 ? nullptr : ExpressionSlot(ExpressionCount - 1u);
}

// The slot keeps the pointers it is given, so key, definition and table must stay alive while the
// expression is in use. Null means the stack is full, and nothing was pushed.
SmsExpression1* CmsTransactionCore1::PushActiveExpression(CmsTable1* table, const CmsKey* key,
                                                          const SmsPropertyDef1* def,
                                                          uint32_t flags) {
    if (ExpressionCount >= ExpressionCapacity()) {
        return nullptr;
    }
    SmsExpression1* e = ExpressionSlot(ExpressionCount);
    e->Key = key;
    e->PropertyDef = def;
    e->Table = table;
    // The comparison rule is chosen once here from the key type and property flags. Without a
    // definition there is no rule.
    e->KeyRule =
        def != nullptr ? CmsKeyRules1::SelectRule(def->KeyType, def->PropertyFlags) : nullptr;
    e->Reserved = 0;
    // The name-only bit keeps its position, while ignore-case is stored as 0x2 and the third push
    // flag as 0x8. All other push flags are dropped.
    e->Flags = (flags & kRefs1PushNameOnly) | ((flags & kRefs1PushIgnoreCase) != 0 ? 0x2u : 0u) |
               ((flags & kRefs1PushExpr8) != 0 ? 0x8u : 0u);
    ++ExpressionCount;
    return e;
}

// ---- context: life ----

CmsTrCtx1::CmsTrCtx1(CFileSystemRefs1* volume, api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : CmsTransactionCore1(volume, mm, log),
      AcquiredTrees{},
      UnacquiredTrees{},
      ActiveInTrees{},
      EnteredTree(nullptr),
      UndoList(nullptr),
      ActiveCursors{},
      QuickIndexes{},
      QuickIndexOwners{},
      RecentPins{},
      AllocatorLocks{},
      AcquiredFillMark(0),
      ActiveInFillMark(0),
      ScratchRow(mm),
      LastPinFailure{},
      ScratchBusy(0),
      TopLevelDepth(0),
      EntryOverride(0),
      Counter(0),
      FreeLcnsFailures(0),
      m_moreExpressions{},
      m_scratch{} {
    Flags = kRefs1CtxRecentPins;
    // The list head has no owner and CleanActiveCursor stops when it comes back to it, so the head
    // must be linked to itself before any cursor is listed.
    ActiveCursors.Owner = nullptr;
    ActiveCursors.InitSelf();
    LastPinFailure.Lcn = kRefs1NoPinFailure;
    for (auto& row : m_rows) {
        row.SetMemoryManager(mm);
    }
    // The cursors are built in place in storage the context owns, so the destructor has to destroy
    // each of them by hand.
    for (uint32_t i = 0; i < kRefs1PoolSize; ++i) {
        ::new (static_cast<void*>(CursorAt(i))) CmsMatchAllCursor1(mm);
    }
    for (auto& stack : m_stacks) {
        stack.Clear();
    }
}

CmsTrCtx1::~CmsTrCtx1() {
    // An operation left open is rolled back so no page hold or table
    // reference outlives the context.
    if (UndoList != nullptr) {
        VolumeAbort();
    }
    // Comes after the rollback because it simply forgets the undo list and drops the tree
    // references that undo handlers may still need.
    ReuseTransaction();
    for (uint32_t i = 0; i < kRefs1PoolSize; ++i) {
        CmsMatchAllCursor1* cursor = CursorAt(i);
        // A cursor with both fields set may still be in an enumeration, so its table must clean it
        // while cursor and context still exist.
        if (cursor->EnumeratedTable != nullptr && cursor->Transaction != nullptr) {
            cursor->EnumeratedTable->EnumerateWithCursorClean(this, cursor);
        }
        cursor->~CmsMatchAllCursor1();
    }
}

// Prepares the checksum blob in the context's scratch area for one checksum kind. An unknown kind
// is refused before the scratch area is touched.
Result CmsTrCtx1::Init(uint32_t checksumKind) {
    const SmsChecksumOps* ops = ChecksumOpsOf(checksumKind);
    if (ops == nullptr) {
        return REFS_ERROR(m_log, api::kNtInvalidParameter, kSource);
    }
    auto* blob = ScratchBlob();
    std::memset(m_scratch.Blob, 0, sizeof(m_scratch.Blob));
    ops->InitChecksumBlob(kRefs1ChecksumChunk, blob);
    if (blob->TotalLength() > sizeof(m_scratch.Blob)) {
        std::memset(m_scratch.Blob, 0, sizeof(m_scratch.Blob));
        return REFS_ERROR(m_log, api::kNtInvalidParameter, kSource);
    }
    return api::kOk;
}

// Presents two arrays as one stack: the core's own slots come first, and index
// kRefs1CoreExpressions is slot 0 of the second array. There is no range check here;
// PushActiveExpression compares the count with the capacity first.
SmsExpression1* CmsTrCtx1::ExpressionSlot(uint32_t index) {
    return index < kRefs1CoreExpressions ? &Expressions[index]
                                         : &m_moreExpressions[index - kRefs1CoreExpressions];
}

// ---- commit and abort ----

Result CmsTrCtx1::VolumeCommit(CmsTable1** tableOut) {
    // With both marks at 0, the ReuseTransaction that follows in Commit releases the tree sets
    // from their first slot, including trees taken before an action that was left open.
    AcquiredFillMark = 0;
    ActiveInFillMark = 0;
    if (tableOut != nullptr) {
        *tableOut = nullptr;
    }
    if (UndoList != nullptr) {
        if (tableOut != nullptr && UndoList->Table != nullptr) {
            // The newest undo record decides the table handed out: its base table, or the table
            // itself when it has no base.
            CmsBPlusTable1* base = UndoList->Table->BaseTable();
            if (base == nullptr) {
                base = UndoList->Table;
            }
            // The caller gets its own reference and must release it. It is taken before the
            // records are committed, because freeing a creation record drops that record's
            // reference on its table.
            base->AddRef();
            *tableOut = base;
        }
        CommitUndoRecords(nullptr);
    }
    Flags &= ~kRefs1CtxAllocatorLocked;
    return api::kOk;
}

Result CmsTrCtx1::VolumeAbort() {
    // As in VolumeCommit, the marks go back to 0 so that the next release covers the whole sets.
    // The trees themselves stay referenced here; ReuseTransaction lets them go.
    AcquiredFillMark = 0;
    ActiveInFillMark = 0;
    Flags &= ~kRefs1CtxAllocatorLocked;
    if (UndoList == nullptr) {
        return api::kOk;
    }
    return AbortUndoRecords(nullptr);
}

// Works in two rounds. The first settles the transaction's records and keeps the base table of the
// newest one; the tree update then runs on that table with a context already reset. With
// updateTrees false, or with no undo record, only the first round takes place.
Result CmsTrCtx1::Commit(bool updateTrees) {
    CmsTable1* table = nullptr;
    VolumeCommit(updateTrees ? &table : nullptr);
    ReuseTransaction();
    if (table == nullptr) {
        return api::kOk;
    }
    Result status = api::kOk;
    if (CmsUndoDispatch1::TreeUpdateFn update = CmsUndoDispatch1::TreeUpdate()) {
        status = update(this, table);
    }
    // Gives back the reference VolumeCommit took for this call.
    table->Release();
    // The update may have linked undo records and taken trees of its own, so the context is
    // settled and reset a second time.
    VolumeCommit(nullptr);
    ReuseTransaction();
    return status;
}

Result CmsTrCtx1::Abort() {
    // Set before the rollback so that it is visible to the undo handlers. VolumeAbort called
    // directly, as the destructor does, does not set it.
    Flags |= kRefs1CtxAborting;
    const Result status = VolumeAbort();
    ReuseTransaction();
    return status;
}

// Makes the context ready for the next transaction. The undo records must already be committed or
// aborted, since the list is dropped here without freeing them or releasing their pages.
void CmsTrCtx1::ReuseTransaction() {
    UndoList = nullptr;
    // Clearing the owners is enough to empty the quick-index cache, because lookups test the owner
    // before they use a slot.
    for (auto& owner : QuickIndexOwners) {
        owner = nullptr;
    }
    for (auto& lock : AllocatorLocks) {
        lock.Allocator = nullptr;
    }
    Flags &= kRefs1CtxKeepMask;
    // Each release starts at its set's fill mark, except for the unacquired trees, which start at
    // 0. VolumeCommit and VolumeAbort have zeroed the marks by the time Commit or Abort gets here.
    ReleaseUnacquiredTrees();
    ReleaseActiveInTrees();
    ReleaseAcquiredTrees();
    EnteredTree = nullptr;
    EntryOverride = 0;
    TopLevelDepth = 0;
}

// ---- pools ----

Result CmsTrCtx1::PopRow(CmsRowWithBuffer** row) {
    *row = nullptr;
    const int i = FirstClearBit(m_rowMap);
    if (i < 0) {
        // The pool does not grow: when all rows are lent the caller gets a failure and a null row.
        return REFS_ERROR(m_log, api::kNtNoMemory, kSource);
    }
    m_rowMap |= 1u << i;
    m_rows[i].Clear();
    m_rows[i].Row.Key.Length = 1;
    *row = &m_rows[i];
    return api::kOk;
}

void CmsTrCtx1::PushRow(CmsRowWithBuffer* row) {
    // Only rows of this pool are taken back, so a caller may pass any other row without effect.
    // The slot number is the distance from the array start: row 3 clears bit 3.
    if (row >= m_rows && row < m_rows + kRefs1PoolSize) {
        row->Clear();
        m_rowMap &= ~(1u << uint32_t(row - m_rows));
    }
}

Result CmsTrCtx1::PopCursor(CmsMatchAllCursor1** cursor) {
    *cursor = nullptr;
    const int i = FirstClearBit(m_cursorMap);
    if (i < 0) {
        return REFS_ERROR(m_log, api::kNtNoMemory, kSource);
    }
    m_cursorMap |= 1u << i;
    *cursor = CursorAt(uint32_t(i));
    return api::kOk;
}

// Compares against each pool cursor before touching the argument, so null or a cursor from
// elsewhere is ignored.
void CmsTrCtx1::PushCursor(CmsTableCursor1* cursor) {
    for (uint32_t i = 0; i < kRefs1PoolSize; ++i) {
        if (CursorAt(i) != cursor) {
            continue;
        }
        // A cursor given back while enumerating lets go of its pages.
        if (cursor->EnumeratedTable != nullptr && cursor->Transaction != nullptr) {
            cursor->EnumeratedTable->EnumerateWithCursorClean(this, cursor);
        }
        if (cursor->ListNode.Listed()) {
            cursor->ListNode.Unlink();
        }
        // Freed last: until the cursor has let go of its pages and left the active list, the slot
        // must not be lent again.
        m_cursorMap &= ~(1u << i);
        return;
    }
}

Result CmsTrCtx1::PopLookupStack(SmsLookupStack1** stack) {
    *stack = nullptr;
    const int i = FirstClearBit(m_stackMap);
    if (i < 0) {
        return REFS_ERROR(m_log, api::kNtNoMemory, kSource);
    }
    m_stackMap |= 1u << i;
    // Cleared when lent, not when given back, so what an earlier user left in the stack is not
    // seen by the next one.
    m_stacks[i].Clear();
    *stack = &m_stacks[i];
    return api::kOk;
}

void CmsTrCtx1::PushLookupStack(SmsLookupStack1* stack) {
    if (stack >= m_stacks && stack < m_stacks + kRefs1PoolSize) {
        m_stackMap &= ~(1u << uint32_t(stack - m_stacks));
    }
}

uint32_t CmsTrCtx1::RowsLent() const {
    return uint32_t(__builtin_popcount(m_rowMap));
}

uint32_t CmsTrCtx1::CursorsLent() const {
    return uint32_t(__builtin_popcount(m_cursorMap));
}

uint32_t CmsTrCtx1::StacksLent() const {
    return uint32_t(__builtin_popcount(m_stackMap));
}

// ---- tree sets ----

Result CmsTrCtx1::AddToSet(CmsBPlusTable1** set, uint32_t from, CmsBPlusTable1* table) {
    // Adding the same table twice is not detected: it takes two slots and two references, and each
    // slot is released on its own.
    if (table == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t i = FirstEmpty(set, from);
    if (i >= kRefs1TreeSetSize) {
        return REFS_ERROR(m_log, api::kNtNoMemory, kSource);
    }
    // Taken only after a free slot is known, so a full set leaves the count unchanged.
    table->AddRef();
    set[i] = table;
    return api::kOk;
}

// This set has no fill mark. Nested actions therefore do not release its trees; they stay until
// ReleaseUnacquiredTrees runs.
Result CmsTrCtx1::AddUnacquiredTree(CmsBPlusTable1* table) {
    return AddToSet(UnacquiredTrees, 0, table);
}

Result CmsTrCtx1::AddActiveInTree(CmsBPlusTable1* table) {
    return AddToSet(ActiveInTrees, ActiveInFillMark, table);
}

Result CmsTrCtx1::AddAcquiredTree(CmsBPlusTable1* table) {
    return AddToSet(AcquiredTrees, AcquiredFillMark, table);
}

bool CmsTrCtx1::IsTreeUnacquired(const CmsBPlusTable1* table) const {
    return InSet(UnacquiredTrees, table);
}

bool CmsTrCtx1::IsActiveInTree(const CmsBPlusTable1* table) const {
    return InSet(ActiveInTrees, table);
}

bool CmsTrCtx1::IsTreeAcquired(const CmsBPlusTable1* table) const {
    return InSet(AcquiredTrees, table);
}

void CmsTrCtx1::ReleaseSet(CmsBPlusTable1** set, uint32_t from) {
    for (uint32_t i = from; i < kRefs1TreeSetSize && set[i] != nullptr; ++i) {
        CmsBPlusTable1* table = set[i];
        // The slot and EnteredTree are cleared before the release, because it may drop the last
        // reference and neither may go on pointing to the table.
        set[i] = nullptr;
        if (table == EnteredTree) {
            EnteredTree = nullptr;
        }
        table->Release();
    }
}

void CmsTrCtx1::ReleaseUnacquiredTrees() {
    ReleaseSet(UnacquiredTrees, 0);
}

void CmsTrCtx1::ReleaseActiveInTrees() {
    ReleaseSet(ActiveInTrees, ActiveInFillMark);
}

void CmsTrCtx1::ReleaseAcquiredTrees() {
    ReleaseSet(AcquiredTrees, AcquiredFillMark);
}

// ---- top-level actions ----

void CmsTrCtx1::BeginTopLevelAction(SmsTopLevelAction1* action, bool force) {
    if ((Flags & kRefs1CtxCollapseActions) != 0 && !force) {
        // Empty: committing or aborting it concerns the whole transaction.
        action->UndoMark = nullptr;
        action->AcquiredMark = 0;
        action->ActiveInMark = 0;
        action->Nested = 0;
        return;
    }
    // Example: three acquired trees are held and the mark is 0. The action saves 0 and the mark
    // becomes 3; trees it acquires go to slots 3 and up. Its end releases from slot 3 and puts the
    // mark back to 0, so the first three stay held.
    ++TopLevelDepth;
    action->UndoMark = UndoList;
    action->AcquiredMark = AcquiredFillMark;
    action->ActiveInMark = ActiveInFillMark;
    action->Nested = 1;
    // Past every tree already held (the set size when full), so the
    // action's end releases only what it added.
    AcquiredFillMark = FirstEmpty(AcquiredTrees, AcquiredFillMark);
    ActiveInFillMark = FirstEmpty(ActiveInTrees, ActiveInFillMark);
}

Result CmsTrCtx1::CommitTopLevelAction(SmsTopLevelAction1* action) {
    // A collapsed action did not raise the depth, so it must not lower it either.
    if (action->Nested != 0 && TopLevelDepth != 0) {
        --TopLevelDepth;
    }
    // Settles only the records linked since the action began; the one at the mark and all older
    // ones stay on the list.
    CommitUndoRecords(action->UndoMark);
    // The sets are released while the action's marks are still in force. Restoring the saved marks
    // first would also release trees that belong to the enclosing action.
    ReleaseActiveInTrees();
    ActiveInFillMark = action->ActiveInMark;
    ReleaseAcquiredTrees();
    AcquiredFillMark = action->AcquiredMark;
    return api::kOk;
}

Result CmsTrCtx1::AbortTopLevelAction(SmsTopLevelAction1* action) {
    if (action->Nested != 0 && TopLevelDepth != 0) {
        --TopLevelDepth;
    }
    // Undone before the trees are released, because the handlers work on tables that these
    // references may be keeping alive.
    const Result status = AbortUndoRecords(action->UndoMark);
    ReleaseActiveInTrees();
    ActiveInFillMark = action->ActiveInMark;
    ReleaseAcquiredTrees();
    AcquiredFillMark = action->AcquiredMark;
    return status;
}

// ---- undo records ----

void CmsTrCtx1::LinkUndoRecord(SmsUndoRecord1* record) {
    // A null or marker record stands for no change to undo, so it is not put on the list.
    if (record == nullptr || IsRefs1UndoMarker(record)) {
        return;
    }
    // The oldest record gets 0 and each newer one a number one higher, so three linked records
    // read 2, 1, 0 from the head.
    record->Sequence = UndoList != nullptr ? UndoList->Sequence + 1u : 0u;
    record->Next = UndoList;
    UndoList = record;
}

// Gives up one page hold of a record. The place is set to null first, so a second call for the
// same index does nothing.
void CmsTrCtx1::ReleaseUndoPage(SmsUndoRecord1* record, uint32_t index) {
    SmsPage1* page = record->Pages[index];
    if (page == nullptr) {
        return;
    }
    record->Pages[index] = nullptr;
    // The record's hold; a hold already taken by a cancelled pin leaves the
    // record's share in the pin count.
    if (page->UndoHolds != 0) {
        --page->UndoHolds;
    } else if (page->Pins != 0) {
        --page->Pins;
    }
    page->UnpinCommon(this, 3);
}

// Undoes the records newer than the mark, newest first; a null mark means the whole list. It takes
// two passes: the handlers run while every record is still linked and holds its pages, and only
// then are pages released and records freed.
Result CmsTrCtx1::AbortUndoRecords(SmsUndoRecord1* mark) {
    Result first = api::kOk;
    Result oldest = api::kOk;
    for (SmsUndoRecord1* r = UndoList; r != nullptr && r != mark; r = r->Next) {
        const SmsUndoHandler1& h = CmsUndoDispatch1::Handler(r->Operation);
        Result status = api::kOk;
        // Records of these three operations go to their Abort callback without Refind, as do
        // records with no first page or no Refind callback.
        const bool placeKept = r->Operation == kRefs1UndoAllocateClusters ||
                               r->Operation == kRefs1UndoNewPage ||
                               r->Operation == kRefs1UndoCollapseFreedPage;
        if (r->Pages[0] != nullptr && !placeKept && h.Refind != nullptr) {
            status = h.Refind(this, r);
        }
        // A change whose place cannot be found again is not undone at a
        // stale place; the rollback goes on with the older records.
        if (status == api::kOk && h.Abort != nullptr) {
            status = h.Abort(this, r);
        }
        // The marks are cleared even when the undo step failed, since the second pass frees the
        // record that names them.
        for (uint32_t i = 0; i < 3; ++i) {
            ClearMark(r->Pages[i], r->MarkKind[i]);
        }
        if (status != api::kOk) {
            REFS_ERROR(m_log, status, kSource);
            // Example: the newest of three records fails with E1 and the other two succeed; E1 is
            // returned. If the oldest fails as well, with E2, the result is E2.
            if (first == api::kOk) {
                first = status;
            }
        }
        oldest = status;
    }
    while (UndoList != nullptr && UndoList != mark) {
        SmsUndoRecord1* r = UndoList;
        UndoList = r->Next;
        for (uint32_t i = 0; i < 3; ++i) {
            ReleaseUndoPage(r, i);
        }
        FreeUndoRecord(r);
    }
    // The oldest step's status, or any earlier failure: a rollback that
    // failed somewhere is never reported as complete.
    return oldest != api::kOk ? oldest : first;
}

// Unlike the rollback, this needs a single pass: each record is unlinked, given to its Commit
// callback, relieved of its pages and freed before the next one is taken.
Result CmsTrCtx1::CommitUndoRecords(SmsUndoRecord1* mark) {
    while (UndoList != nullptr && UndoList != mark) {
        SmsUndoRecord1* r = UndoList;
        UndoList = r->Next;
        const SmsUndoHandler1& h = CmsUndoDispatch1::Handler(r->Operation);
        if (h.Commit != nullptr) {
            h.Commit(this, r);
        }
        for (uint32_t i = 0; i < 3; ++i) {
            ReleaseUndoPage(r, i);
        }
        FreeUndoRecord(r);
    }
    return api::kOk;
}

void CmsTrCtx1::FreeUndoRecord(SmsUndoRecord1* record) {
    // A table's creation record holds a reference on the table; it goes
    // once the record, made from the table's memory, is gone.
    CmsBPlusTable1* held = record->Operation == kRefs1UndoCreateTable ? record->Table : nullptr;
    // The table is read before the record is freed, as both the memory manager and the later
    // release depend on it. Records without a table come from the context's own manager.
    api::IBaseMemoryManager* mm = record->Table != nullptr ? record->Table->MemoryManager() : m_mm;
    mm->Free(record);
    if (held != nullptr) {
        held->Release();
    }
}

// ---- other services ----

void CmsTrCtx1::StoreQuickIndex(CmsContainerBase* container, const SmsQuickIndex1* quick) {
    if (quick == nullptr || quick->Node == nullptr) {
        return;
    }
    int slot = -1;
    for (uint32_t i = 0; i < kRefs1QuickIndexSlots; ++i) {
        if (QuickIndexOwners[i] == container) {
            slot = int(i);
            break;
        }
    }
    if (slot < 0) {
        for (uint32_t i = 0; i < kRefs1QuickIndexSlots; ++i) {
            if (QuickIndexOwners[i] == nullptr) {
                slot = int(i);
                break;
            }
        }
    }
    if (slot < 0) {
        // With all slots owned by other containers the position is not kept, and FindQuickIndex
        // returns null for this container.
        return;
    }
    QuickIndexes[slot] = *quick;
    QuickIndexOwners[slot] = container;
}

const SmsQuickIndex1* CmsTrCtx1::FindQuickIndex(const CmsContainerBase* container) const {
    for (uint32_t i = 0; i < kRefs1QuickIndexSlots; ++i) {
        // The null test keeps an empty slot from matching a null container.
        if (QuickIndexOwners[i] != nullptr && QuickIndexOwners[i] == container) {
            return &QuickIndexes[i];
        }
    }
    return nullptr;
}

// Exchanges the child references of two index entries in place. Both must have the same length, as
// the entries are not resized; data beyond that length stays where it is.
Result CmsTrCtx1::SwapDirectorData(SmsIndexEntry1* a, SmsIndexEntry1* b) {
    auto lengthOf = [](const SmsIndexEntry1* e, uint32_t* length) {
        if (e->DataLength < kRefs1ChildRefHead ||
            uint64_t{e->DataOffset} + e->DataLength > uint64_t{e->Length}) {
            return false;
        }
        // The length comes from the stored blob, so it is checked against the entry's data part
        // before any byte is moved. The sum is made in 64 bits so that it cannot wrap.
        const uint64_t n = uint64_t{kRefs1ChildRefHead} + Refs1ChildBlobLength(e->DataBytes());
        if (n > e->DataLength) {
            return false;
        }
        *length = uint32_t(n);
        return true;
    };
    uint32_t la = 0;
    uint32_t lb = 0;
    if (a == nullptr || b == nullptr || !lengthOf(a, &la) || !lengthOf(b, &lb) || la != lb ||
        la > kRefs1ScratchSwapBytes) {
        return REFS_ERROR(m_log, api::kNtCorruptTable, kSource);
    }
    // Raised while the swap buffer holds the only copy of the first entry's bytes, and lowered
    // once they are written to the second.
    ScratchBusy = 1;
    std::memcpy(m_scratch.Swap, a->DataBytes(), la);
    std::memmove(a->DataBytes(), b->DataBytes(), la);
    std::memcpy(b->DataBytes(), m_scratch.Swap, la);
    ScratchBusy = 0;
    return api::kOk;
}

// Ends the enumerations that run on a table or its descendants, except that of the cursor to keep.
// A cursor with no table is just taken off the list.
void CmsTrCtx1::CleanActiveCursor(CmsTable1* table, CmsTableCursor1* keep) {
    if (table == nullptr) {
        return;
    }
    SmsCursorLink1* link = ActiveCursors.Next;
    while (link != &ActiveCursors) {
        // Read before the cursor is handled, because cleaning or unlinking it changes its own
        // links.
        SmsCursorLink1* next = link->Next;
        CmsTableCursor1* cursor = link->Owner;
        if (cursor != nullptr && cursor != keep) {
            if (cursor->Table == nullptr) {
                link->Unlink();
            } else if (cursor->Table == table || cursor->Table->IsDescendantOf(table)) {
                CmsTable1* owner =
                    cursor->EnumeratedTable != nullptr ? cursor->EnumeratedTable : cursor->Table;
                owner->EnumerateWithCursorClean(this, cursor);
                // Cleaning unlists the cursor; a table that does not is
                // not left with a cursor on the list it no longer tracks.
                if (link->Listed()) {
                    link->Unlink();
                }
            }
        }
        link = next;
    }
}

// Puts the cursor at the head of the list; one already listed is moved, not listed twice. Setting
// Transaction is what later lets PushCursor and the destructor see that it may need cleaning.
void CmsTrCtx1::ListActiveCursor(CmsTableCursor1* cursor) {
    if (cursor->ListNode.Listed()) {
        cursor->ListNode.Unlink();
    }
    cursor->ListNode.InsertAfter(&ActiveCursors);
    cursor->Transaction = this;
}

// Only clears the bindable's holder; no reference count and no tree set is changed here.
void CmsTrCtx1::ReleaseBoundTreesWithoutUnbinding(SmsBindable1* bindable) {
    if (bindable != nullptr) {
        bindable->Holder = nullptr;
    }
}

}  // namespace VOZD
