// The ReFS 3.x transaction context: core, life, commit and abort, pools,
// tree sets, top-level actions and undo records.
#include "vozd/src/refs/refs3/refs3_trctx.h"

#include <new>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table.h"

namespace VOZD {

namespace {

// This tag goes with the statuses that REFS_ERROR logs from here.
const char kSource[] = "fsrefs";

// One handler table and one mark-clear function serve all contexts in the process. They are plain
// globals, changed in place by SetHandler, SetMarkClear and Reset, and no lock is taken around
// them here.
SmsUndoHandler g_handlers[kRefs3UndoOperations];
CmsUndoDispatch::MarkClearFn g_markClear = nullptr;
// Stands in for an operation number outside the table, so Handler can return a reference in every
// case. Callers then test the single callbacks for null.
const SmsUndoHandler kNoHandler{};

// Table flag and schema bit of a table with integrity streams.
constexpr uint32_t kTableIntegrity = 0x4;
constexpr uint32_t kSchemaIntegrity = 0x80;

// Lowest zero bit among the first `size` bits, or -1 when they are all set. With map 0b1011 and
// size 8 the answer is 2. `size` may not exceed 32, the width of the shifted word.
int FirstClearBit(uint32_t map, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        if ((map & (1u << i)) == 0) {
            return int(i);
        }
    }
    return -1;
}

// Looks at the full array instead of stopping at the first empty slot. A null `table` would match
// an empty slot, so callers rule out null before they ask.
bool InSet(CmsBPlusTable* const* set, uint32_t slots, const CmsBPlusTable* table) {
    for (uint32_t i = 0; i < slots; ++i) {
        if (set[i] == table) {
            return true;
        }
    }
    return false;
}

// First empty slot at or above `from`; `slots` when full.
uint32_t FirstEmpty(CmsBPlusTable* const* set, uint32_t slots, uint32_t from) {
    // An answer equal to `slots` is not a valid index into the set. The callers that store a tree
    // compare against `slots` first.
    uint32_t i = from;
    while (i < slots && set[i] != nullptr) {
        ++i;
    }
    return i;
}

// Either the table's own flag or its schema bit is enough, and a table without a property
// definition is judged by the flag alone. AddAcquiredTree and ReleaseAcquiredTrees both ask this
// to keep IntegrityTreeCount balanced, so the answer for a table must not change while it is held.
bool HasIntegrityStreams(const CmsBPlusTable* table) {
    if ((table->TableFlags() & kTableIntegrity) != 0) {
        return true;
    }
    const SmsPropertyDef* def = table->PropertyDef();
    return def != nullptr && (def->PropertyFlags & kSchemaIntegrity) != 0;
}

// Rounds up to a multiple of 8: 13 becomes 20 with the low three bits cleared, which is 16, while
// 16 stays 16 and 0 stays 0.
uint64_t RoundUp8(uint64_t n) {
    return (n + 7u) & ~uint64_t{7};
}

}  // namespace

// ---- dispatch ----

const SmsUndoHandler& CmsUndoDispatch::Handler(uint32_t operation) {
    return operation < kRefs3UndoOperations ? g_handlers[operation] : kNoHandler;
}

// An operation number past the table is ignored without an error. Passing a default SmsUndoHandler
// takes a handler out again.
void CmsUndoDispatch::SetHandler(uint32_t operation, const SmsUndoHandler& handler) {
    if (operation < kRefs3UndoOperations) {
        g_handlers[operation] = handler;
    }
}

CmsUndoDispatch::MarkClearFn CmsUndoDispatch::MarkClear() {
    return g_markClear;
}

void CmsUndoDispatch::SetMarkClear(MarkClearFn fn) {
    g_markClear = fn;
}

void CmsUndoDispatch::Reset() {
    for (auto& h : g_handlers) {
        h = SmsUndoHandler{};
    }
    g_markClear = nullptr;
}

// ---- core ----

CmsTransactionCore::CmsTransactionCore(CFileSystemRefs* volume, api::IBaseMemoryManager* mm,
                                       api::IBaseLog* log)
    : Volume(volume),
      Flags(0),
      ReuseWord(0),
      Upcase(volume != nullptr ? volume->GetUpcase() : nullptr),
      Expressions{},
      ExpressionCount(0),
      CoreFlags(0),
      Flags2(0),
      m_mm(mm),
      m_log(log) {}

// ExpressionCount is also the index of the next free slot, so the active expression is the one
// just below it.
SmsExpression* CmsTransactionCore::GetActiveExpression() {
    return ExpressionCount == 0 ? nullptr : ExpressionSlot(ExpressionCount - 1u);
}

// Returns null with nothing changed when the stack is full. The slot stores the table, key and
// definition as bare pointers, so they have to stay alive as long as the expression is in use.
SmsExpression* CmsTransactionCore::PushActiveExpression(CmsTable* table, const CmsKey* key,
                                                        const SmsPropertyDef* def, uint32_t flags) {
    if (ExpressionCount >= ExpressionCapacity()) {
        return nullptr;
    }
    SmsExpression* e = ExpressionSlot(ExpressionCount);
    e->Key = key;
    e->PropertyDef = def;
    e->Table = table;
    // Without a property definition there is no key type to choose a rule by, and the expression
    // carries a null rule.
    e->KeyRule =
        def != nullptr ? CmsKeyRules::SelectRule(def->KeyType, def->PropertyFlags) : nullptr;
    // The kept bits pass through at their own positions, while three push flags are translated to
    // 0x2, 0x4 and 0x8. Ignore-case together with exact gives 0xA on top of the kept bits.
    e->Flags = (flags & kRefs3PushKeptBits) | ((flags & kRefs3PushIgnoreCase) != 0 ? 0x2u : 0u) |
               ((flags & kRefs3PushSentinel) != 0 ? 0x4u : 0u) |
               ((flags & kRefs3PushExact) != 0 ? 0x8u : 0u);
    ++ExpressionCount;
    return e;
}

// Gives back one pin for OldPage and one for Page, then clears the stack. PushLookupStack returns
// a pooled stack without unpinning, so a stack that still owns pins has to come through here
// first. A null stack counts as success.
Result CmsTransactionCore::CleanupLookupStack(SmsLookupStack* stack) {
    if (stack == nullptr) {
        return api::kOk;
    }
    if (stack->OldPage != nullptr) {
        stack->OldPage->Unpin(this, kRefs3UnpinCount | kRefs3UnpinDrop);
    }
    if (stack->Page != nullptr) {
        stack->Page->Unpin(this, kRefs3UnpinCount | kRefs3UnpinDrop);
    }
    stack->Clear();
    return api::kOk;
}

// ---- context: life ----

CmsTrCtx::CmsTrCtx(CFileSystemRefs* volume, api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : CmsTransactionCore(volume, mm, log),
      AcquiredTrees{},
      UnacquiredTrees{},
      ActiveInTrees{},
      RecentPins{},
      ActiveCursors{},
      QuickIndexes{},
      QuickIndexOwners{},
      ScratchRow(mm),
      ContainerPins{},
      LookupCache{},
      m_moreExpressions{},
      m_scratch{},
      m_actions{} {
    // The same starting flags that Release puts back.
    Flags = kRefs3CtxRecentPins;
    // The list of active cursors is circular and this node is its head. It is linked to itself
    // when empty and has no owner, which is how ReuseTransaction knows where its walk ends.
    ActiveCursors.Owner = nullptr;
    ActiveCursors.InitSelf();
    for (auto& row : m_rows) {
        row.SetMemoryManager(mm);
    }
    // The cursors sit in raw storage and are built in place, so the destructor has to call their
    // destructors by hand.
    for (uint32_t i = 0; i < kRefs3PoolSize; ++i) {
        ::new (static_cast<void*>(CursorAt(i))) CmsMatchAllCursor(mm);
    }
    for (auto& stack : m_stacks) {
        stack.Clear();
    }
}

CmsTrCtx::~CmsTrCtx() {
    // An operation left open is rolled back so no page pin or table
    // reference outlives the context.
    if (UndoList != nullptr) {
        // A null mark means the whole list, including the records of any top-level action still
        // open.
        AbortUndoRecords(nullptr);
    }
    // Cached pins go before the trees whose pages they hold.
    if (PinCache != nullptr) {
        // Init placed the cache in memory from m_mm, so it is destroyed and freed in two steps.
        // Clearing the pointer keeps the steps that follow from touching it.
        PinCache->~CmsPinCache();
        m_mm->Free(PinCache);
        PinCache = nullptr;
    }
    ReuseTransaction();
    // ReuseTransaction cleaned the cursors linked in the active list. This pass also catches a
    // pooled cursor that is bound to a table and a transaction without being linked there.
    for (uint32_t i = 0; i < kRefs3PoolSize; ++i) {
        CmsMatchAllCursor* cursor = CursorAt(i);
        if (cursor->EnumeratedTable != nullptr && cursor->Transaction != nullptr) {
            cursor->EnumeratedTable->EnumerateWithCursorClean(this, cursor);
        }
        cursor->~CmsMatchAllCursor();
    }
    ReleaseReserveAllocationMap();
    for (uint32_t i = 0; i < LookupCacheCount && i < kRefs3LookupCacheSlots; ++i) {
        TeardownTransactionLookupCache(LookupCache[i].Stream, true);
    }
    FreeDeferredBlocks();
    ScratchRow.FreeBuffer();
    for (auto& row : m_rows) {
        row.FreeBuffer();
    }
}

// Has to succeed before the context can rely on its checksum blob and pin cache. It may be called
// again: the blob is rebuilt, while an existing upcase table and pin cache are kept.
Result CmsTrCtx::Init() {
    if (Volume == nullptr || Volume->GetMetadataPageSize() == 0) {
        return REFS_ERROR(m_log, api::kNtNotSupported, kSource);
    }
    // A cluster shift of 12 means 1 << 12 = 4096-byte clusters and picks the 32 row; any other
    // shift picks the 64 row.
    const uint32_t row = Volume->GetClusterShift() == 12 ? kRefs3Checksum32 : kRefs3Checksum64;
    std::memset(m_scratch.Blob, 0, sizeof(m_scratch.Blob));
    auto* blob = ScratchBlob();
    MetadataChecksumTable[row].InitChecksumBlob(Volume, Volume->GetMetadataPageSize(), blob);
    // A blob that reports more bytes than the scratch area holds is refused, and the area is
    // zeroed again so that no partial descriptor stays behind.
    if (blob->TotalLength() > sizeof(m_scratch.Blob)) {
        std::memset(m_scratch.Blob, 0, sizeof(m_scratch.Blob));
        return REFS_ERROR(m_log, api::kNtNotSupported, kSource);
    }
    // The constructor took the upcase table if the volume had one by then; this is the second
    // chance to pick it up.
    if (Upcase == nullptr) {
        Upcase = Volume->GetUpcase();
    }
    if (PinCache == nullptr) {
        void* memory = m_mm->Malloc(sizeof(CmsPinCache));
        if (memory == nullptr) {
            return REFS_ERROR(m_log, api::kErrNoMemory, kSource);
        }
        PinCache = ::new (memory) CmsPinCache(m_mm);
    }
    return api::kOk;
}

// Two arrays form one stack: the first kRefs3CoreExpressions entries are in the core, the rest in
// m_moreExpressions, counted from 0 again. The index is not checked here; PushActiveExpression
// compares it with the capacity beforehand.
SmsExpression* CmsTrCtx::ExpressionSlot(uint32_t index) {
    return index < kRefs3CoreExpressions ? &Expressions[index]
                                         : &m_moreExpressions[index - kRefs3CoreExpressions];
}

// ---- commit and abort ----

bool CmsTrCtx::TreeUpdateWanted() const {
    // One flag asks for the update in any case, the other only if undo records exist. The answer
    // changes once the undo list has been emptied, so Commit takes it before it commits anything.
    return ((Flags2 & kRefs3Ctx2TreeUpdateIfUndo) != 0 && UndoList != nullptr) ||
           (Flags2 & kRefs3Ctx2TreeUpdate) != 0;
}

// Lets the volume commit first, then finishes whatever undo records are left. A table handed out
// through `tableOut` from the newest record carries a reference that the caller must release.
Result CmsTrCtx::CommitThroughVolume(CmsTable** tableOut) {
    if (tableOut != nullptr) {
        *tableOut = nullptr;
    }
    Result status = api::kOk;
    if (Volume != nullptr) {
        status = Volume->CommitTx(this, false, false, nullptr, tableOut);
    }
    // What the volume left to do: the newest record's table and the undo
    // records themselves.
    if (tableOut != nullptr && *tableOut == nullptr && UndoList != nullptr &&
        UndoList->Table != nullptr) {
        // The reference is taken before CommitUndoRecords, which destroys the record this pointer
        // comes from.
        UndoList->Table->AddRef();
        *tableOut = UndoList->Table;
    }
    if (UndoList != nullptr) {
        // The leftover records are committed even when CommitTx failed, so the list is empty on
        // return. The volume's failure takes precedence over one from the records.
        const Result committed = CommitUndoRecords(nullptr);
        if (status == api::kOk) {
            status = committed;
        }
    }
    return status;
}

// Runs up to two rounds: the transaction itself, then the tree update of the table it handed back,
// which is a small transaction of its own. The flush comes last so that it covers both. The three
// parameters are ignored.
Result CmsTrCtx::Commit(bool, bool, SmsLsn*) {
    const bool wanted = TreeUpdateWanted();
    CmsTable* table = nullptr;
    Result status = CommitThroughVolume(wanted ? &table : nullptr);
    ReuseTransaction();
    if (table != nullptr) {
        uint64_t count = 0;
        bool done = false;
        // UpdateTree may leave changes in this context, so it starts after the reset and gets its
        // own commit and reset below. That commit asks for no table, which keeps the update from
        // leading to yet another round.
        const Result updated = table->UpdateTree(this, nullptr, 1, &count, &done);
        table->Release();
        const Result again = CommitThroughVolume(nullptr);
        ReuseTransaction();
        if (status == api::kOk) {
            // The earliest failure is the one reported: first the commit, then the tree update,
            // then the update's own commit.
            status = updated != api::kOk ? updated : again;
        }
    }
    if (wanted && Volume != nullptr) {
        // LastFlushStatus keeps the flush's own result, even when an earlier failure is what the
        // caller gets.
        LastFlushStatus = Volume->vFlush(this, kRefs3CommitFlushCode, nullptr, 0, nullptr);
        if (status == api::kOk) {
            status = LastFlushStatus;
        }
    }
    if (status != api::kOk) {
        REFS_ERROR(m_log, status, kSource);
    }
    return status;
}

// Points at the volume's live counter, so callers change it in place. It is null for a context
// without a volume.
uint64_t* CmsTrCtx::VolumeReservedCount() {
    return Volume != nullptr ? &Volume->Reservations().ByOperations : nullptr;
}

// Rolls back the whole transaction, whatever actions are open. The aborting flag is up while the
// pins are doomed and the undo handlers run.
Result CmsTrCtx::Abort() {
    Flags |= kRefs3CtxAborting;
    if (PinCache != nullptr) {
        PinCache->DoomAllCachedPins(this);
    }
    ReservationAmount = 0;
    // Every tree the transaction holds goes at the reset below.
    AcquiredBeginCopy = 0;
    AcquiredBegin = 0;
    ActiveInBegin = 0;
    // Takes this transaction's clusters off the volume's count and stops at zero. With 5 counted
    // and 8 held here the result is 0, where a plain unsigned subtraction would wrap to a huge
    // number.
    if (uint64_t* reserved = VolumeReservedCount()) {
        *reserved = *reserved > ReservedClusters ? *reserved - ReservedClusters : 0;
    }
    ReservedClusters = 0;
    Result status = api::kOk;
    if (DirtyRangeTable != nullptr) {
        RANGE range = DirtyRange;
        status = DirtyRangeTable->SetRangeDirty(this, &range, false, nullptr);
        if (status == api::kOk) {
            status = DirtyRangeTable->EmptyDirtyRangeTable(this);
        }
        if (status != api::kOk) {
            REFS_ERROR(m_log, status, kSource);
        }
    }
    // The rollback runs before the reset, because ReuseTransaction releases the trees and forgets
    // the current table that the undo handlers may still work with. Its failure replaces one from
    // the dirty range, and both are logged.
    const Result rolledBack = AbortUndoRecords(nullptr);
    if (rolledBack != api::kOk) {
        status = rolledBack;
    }
    ReuseTransaction();
    if (Triage != nullptr) {
        m_mm->Free(Triage);
        Triage = nullptr;
    }
    Flags &= ~kRefs3CtxAborting;
    return status;
}

// Returns all action slots at once and zeroes their markers, so a pointer kept from an earlier
// action is refused by commit and abort. Trees, cursors and undo records are not touched here;
// those are dealt with by Commit, Abort and ReuseTransaction.
Result CmsTrCtx::Release() {
    m_actionMap = 0;
    for (auto& action : m_actions) {
        action.Marker = 0;
    }
    Flags = kRefs3CtxRecentPins;
    Flags2 = 0;
    // Only the context that the volume itself owns carries out a pending flush.
    if (Volume != nullptr && Volume->GetVolumeContext() == this && Volume->FlushPending()) {
        return Volume->RefsFlushVolume(this, kRefs3ReleaseFlushCode);
    }
    return api::kOk;
}

// The common reset at the end of Commit, Abort and the destructor. It leaves the undo list alone,
// so the records have to be committed or aborted first. Action slots also stay lent until
// ReleaseTopLevelAction or Release returns them.
void CmsTrCtx::ReuseTransaction() {
    // Cursors still enumerating let go of their pages.
    SmsCursorLink* link = ActiveCursors.Next;
    while (link != &ActiveCursors) {
        // The next link is read first, since cleaning the cursor may take it off the list. For the
        // same reason the node is unlinked afterwards only if it is still listed.
        SmsCursorLink* next = link->Next;
        CmsTableCursor* cursor = link->Owner;
        CmsTable* owner = cursor == nullptr                    ? nullptr
                          : cursor->EnumeratedTable != nullptr ? cursor->EnumeratedTable
                                                               : cursor->Table;
        if (owner != nullptr) {
            owner->EnumerateWithCursorClean(this, cursor);
        }
        if (link->Listed()) {
            link->Unlink();
        }
        link = next;
    }
    for (auto& owner : QuickIndexOwners) {
        owner = nullptr;
    }
    ReleaseReserveAllocationMap();
    ScratchBusy = 0;
    ReuseWord = 0;
    Flags &= kRefs3CtxKeepMask;
    Flags2 &= kRefs3Ctx2KeepMask;
    // The container pins go back to their containers with the transaction.
    CmsVolumeContainer* containers = Volume != nullptr ? Volume->GetVolumeContainer() : nullptr;
    if (containers != nullptr) {
        containers->ReleaseTransactionPins(this);
    }
    // Cleared after the containers have taken their pins back, since the record of those pins
    // would be lost otherwise.
    for (auto& pin : ContainerPins) {
        pin = SmsContainerPin{};
    }
    if (DirtyRangeTable != nullptr) {
        CmsBPlusTable* table = DirtyRangeTable;
        // The member is cleared before the reference goes, so nothing that runs during Release
        // finds the table through this context.
        DirtyRangeTable = nullptr;
        table->Release();
    }
    DirtyRange = RANGE{};
    // Every set from its start: no action is open any more.
    AcquiredBeginCopy = 0;
    AcquiredBegin = 0;
    ActiveInBegin = 0;
    // With the start at 0 and the end at the last slot, ReleaseAcquiredTrees sweeps the whole
    // array, including the trees an open action had fenced off below its start.
    AcquiredEnd = uint8_t(kRefs3AcquiredSlots);
    ReleaseUnacquiredTrees();
    ReleaseActiveInTrees();
    ReleaseAcquiredTrees();
    IntegrityTreeCount = 0;
    Flags2 &= ~kRefs3Ctx2IntegrityTree;
    LastAcquiredTree = nullptr;
    EnteredTree = nullptr;
    CurrentTable = nullptr;
    TopLevelDepth = 0;
    // An action still open names undo records that are gone: its end is
    // refused instead of rolling back to a stale mark.
    for (auto& action : m_actions) {
        action.Marker = 0;
    }
    ReservationAmount = 0;
    ReservedClusters = 0;
    FreeDeferredBlocks();
}

// ---- pools ----

Result CmsTrCtx::PopRow(CmsRowWithBuffer** row) {
    *row = nullptr;
    // The lowest free row is lent and its bit in m_rowMap is set. When all rows are lent the
    // caller gets a null row and an error, so every row taken has to come back through PushRow.
    const int i = FirstClearBit(m_rowMap, kRefs3PoolSize);
    if (i < 0) {
        return REFS_ERROR(m_log, api::kNtNoMemory, kSource);
    }
    m_rowMap |= 1u << i;
    // Wipes what the last borrower left in the row.
    m_rows[i].Clear();
    *row = &m_rows[i];
    return api::kOk;
}

// A row that does not belong to the pool, null included, is ignored. For a pooled row, its
// distance from m_rows is the bit to clear.
void CmsTrCtx::PushRow(CmsRowWithBuffer* row) {
    if (row >= m_rows && row < m_rows + kRefs3PoolSize) {
        row->Clear();
        m_rowMap &= ~(1u << uint32_t(row - m_rows));
    }
}

Result CmsTrCtx::PopCursor(CmsMatchAllCursor** cursor) {
    *cursor = nullptr;
    const int i = FirstClearBit(m_cursorMap, kRefs3PoolSize);
    if (i < 0) {
        return REFS_ERROR(m_log, api::kNtNoMemory, kSource);
    }
    m_cursorMap |= 1u << i;
    // Unbinds the cursor from whatever it last enumerated before it is lent again.
    CursorAt(uint32_t(i))->ReInit(nullptr, nullptr);
    *cursor = CursorAt(uint32_t(i));
    return api::kOk;
}

// Finds the slot by comparing addresses and ignores a cursor from elsewhere. A cursor still
// enumerating is cleaned and unlinked before its bit is cleared, so the next borrower does not
// inherit an entry in the active list.
void CmsTrCtx::PushCursor(CmsTableCursor* cursor) {
    for (uint32_t i = 0; i < kRefs3PoolSize; ++i) {
        if (CursorAt(i) != cursor) {
            continue;
        }
        if (cursor->EnumeratedTable != nullptr && cursor->Transaction != nullptr) {
            cursor->EnumeratedTable->EnumerateWithCursorClean(this, cursor);
        }
        if (cursor->ListNode.Listed()) {
            cursor->ListNode.Unlink();
        }
        m_cursorMap &= ~(1u << i);
        return;
    }
}

Result CmsTrCtx::PopLookupStack(SmsLookupStack** stack) {
    *stack = nullptr;
    const int i = FirstClearBit(m_stackMap, kRefs3PoolSize);
    if (i < 0) {
        return REFS_ERROR(m_log, api::kNtNoMemory, kSource);
    }
    m_stackMap |= 1u << i;
    m_stacks[i].Clear();
    *stack = &m_stacks[i];
    return api::kOk;
}

// Only marks the slot free. Page pins in the stack are not given back here, and the next
// PopLookupStack clears the stack's pointers, so CleanupLookupStack has to run first if there are
// any.
void CmsTrCtx::PushLookupStack(SmsLookupStack* stack) {
    if (stack >= m_stacks && stack < m_stacks + kRefs3PoolSize) {
        m_stackMap &= ~(1u << uint32_t(stack - m_stacks));
    }
}

// One set bit per lent row: a map of 0b101 means 2. The cursor, stack and action counts work the
// same way.
uint32_t CmsTrCtx::RowsLent() const {
    return uint32_t(__builtin_popcount(m_rowMap));
}

uint32_t CmsTrCtx::CursorsLent() const {
    return uint32_t(__builtin_popcount(m_cursorMap));
}

uint32_t CmsTrCtx::StacksLent() const {
    return uint32_t(__builtin_popcount(m_stackMap));
}

// ---- tree sets ----

Result CmsTrCtx::AddAcquiredTree(CmsBPlusTable* table, bool* added) {
    if (added != nullptr) {
        *added = false;
    }
    if (table == nullptr) {
        return REFS_ERROR(m_log, api::kNtInvalidParameter, kSource);
    }
    // A tree already held succeeds with `added` false and takes no second reference. The search
    // covers the trees from before an open action too, so the action does not end up owning those.
    if (InSet(AcquiredTrees, kRefs3AcquiredSlots, table)) {
        return api::kOk;
    }
    // Starting at AcquiredBegin puts the tree behind those held before the current action, in the
    // part that the action's end releases.
    const uint32_t i = FirstEmpty(AcquiredTrees, kRefs3AcquiredSlots, AcquiredBegin);
    if (i >= kRefs3AcquiredSlots) {
        return REFS_ERROR(m_log, api::kNtNoMemory, kSource);
    }
    table->AddRef();
    AcquiredTrees[i] = table;
    // In the last slot this writes one entry past kRefs3AcquiredSlots, so the array needs that
    // extra entry. It also relies on the set having no gaps: a tree stored above the first empty
    // slot would be overwritten without being released.
    AcquiredTrees[i + 1] = nullptr;
    // AcquiredEnd is exclusive and bounds the sweep in ReleaseAcquiredTrees. A tree stored beyond
    // it would be skipped there.
    if (AcquiredEnd < i + 1) {
        AcquiredEnd = uint8_t(i + 1);
    }
    LastAcquiredTree = table;
    if (HasIntegrityStreams(table)) {
        ++IntegrityTreeCount;
        Flags2 |= kRefs3Ctx2IntegrityTree;
    }
    if (added != nullptr) {
        *added = true;
    }
    return api::kOk;
}

Result CmsTrCtx::AddUnacquiredTree(CmsBPlusTable* table, bool* added) {
    if (added != nullptr) {
        *added = false;
    }
    if (table == nullptr) {
        return REFS_ERROR(m_log, api::kNtInvalidParameter, kSource);
    }
    if (InSet(UnacquiredTrees, kRefs3UnacquiredSlots, table)) {
        return api::kOk;
    }
    // This set has no start mark, so it is not divided between actions. Ending an action leaves
    // its trees in place, and they are held until ReleaseUnacquiredTrees.
    const uint32_t i = FirstEmpty(UnacquiredTrees, kRefs3UnacquiredSlots, 0);
    if (i >= kRefs3UnacquiredSlots) {
        return REFS_ERROR(m_log, api::kNtNoMemory, kSource);
    }
    table->AddRef();
    UnacquiredTrees[i] = table;
    UnacquiredTrees[i + 1] = nullptr;
    if (added != nullptr) {
        *added = true;
    }
    return api::kOk;
}

Result CmsTrCtx::AddActiveInTree(CmsBPlusTable* table) {
    if (table == nullptr) {
        return REFS_ERROR(m_log, api::kNtInvalidParameter, kSource);
    }
    // Duplicates are accepted: the same table may take several slots, with one reference for each.
    // AddActiveInTreeEx is the variant that checks first.
    const uint32_t i = FirstEmpty(ActiveInTrees, kRefs3ActiveInSlots, ActiveInBegin);
    if (i >= kRefs3ActiveInSlots) {
        return REFS_ERROR(m_log, api::kNtNoMemory, kSource);
    }
    table->AddRef();
    ActiveInTrees[i] = table;
    ActiveInTrees[i + 1] = nullptr;
    return api::kOk;
}

Result CmsTrCtx::AddActiveInTreeEx(CmsBPlusTable* table, bool* added) {
    if (added != nullptr) {
        *added = false;
    }
    // A null table skips the search, which would match an empty slot, and is refused by
    // AddActiveInTree.
    if (table != nullptr && InSet(ActiveInTrees, kRefs3ActiveInSlots, table)) {
        return api::kOk;
    }
    const Result status = AddActiveInTree(table);
    if (status == api::kOk && added != nullptr) {
        *added = true;
    }
    return status;
}

bool CmsTrCtx::IsTreeAcquired(const CmsBPlusTable* table) const {
    return table != nullptr && InSet(AcquiredTrees, kRefs3AcquiredSlots, table);
}

bool CmsTrCtx::IsTreeUnacquired(const CmsBPlusTable* table) const {
    return table != nullptr && InSet(UnacquiredTrees, kRefs3UnacquiredSlots, table);
}

bool CmsTrCtx::IsActiveInTree(const CmsBPlusTable* table) const {
    return table != nullptr && InSet(ActiveInTrees, kRefs3ActiveInSlots, table);
}

uint32_t CmsTrCtx::AcquiredCount() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < kRefs3AcquiredSlots; ++i) {
        n += AcquiredTrees[i] != nullptr ? 1u : 0u;
    }
    return n;
}

// Gives up one reference that a set held. The two shortcut pointers are cleared first, because
// that reference may be the last one and they hold none of their own.
void CmsTrCtx::DropTree(CmsBPlusTable* table) {
    if (table == EnteredTree) {
        EnteredTree = nullptr;
    }
    if (table == LastAcquiredTree) {
        LastAcquiredTree = nullptr;
    }
    table->Release();
}

// Releases the trees from slot `from` upward and leaves the lower ones held. A slot is emptied
// before its tree is dropped, so the set never shows a table that may be gone.
void CmsTrCtx::ReleaseSetFrom(CmsBPlusTable** set, uint32_t slots, uint32_t from) {
    for (uint32_t i = from; i < slots; ++i) {
        if (CmsBPlusTable* table = set[i]) {
            set[i] = nullptr;
            DropTree(table);
        }
    }
}

// Covers the slots from AcquiredBegin up to AcquiredEnd. Trees below the start belong to an outer
// action or to the transaction and stay.
void CmsTrCtx::ReleaseAcquiredTrees() {
    const uint32_t end = AcquiredEnd < kRefs3AcquiredSlots ? AcquiredEnd : kRefs3AcquiredSlots;
    for (uint32_t i = AcquiredBegin; i < end; ++i) {
        CmsBPlusTable* table = AcquiredTrees[i];
        if (table == nullptr) {
            continue;
        }
        AcquiredTrees[i] = nullptr;
        // The flag stands as long as one integrity tree is held. From a count of 2, the first
        // release leaves 1 and the flag up; the second reaches 0 and clears it. The test for zero
        // keeps the count from wrapping.
        if (HasIntegrityStreams(table) && IntegrityTreeCount != 0 && --IntegrityTreeCount == 0) {
            Flags2 &= ~kRefs3Ctx2IntegrityTree;
        }
        DropTree(table);
    }
    AcquiredEnd = AcquiredBegin;
}

void CmsTrCtx::ReleaseUnacquiredTrees() {
    ReleaseSetFrom(UnacquiredTrees, kRefs3UnacquiredSlots, 0);
}

void CmsTrCtx::ReleaseActiveInTrees() {
    ReleaseSetFrom(ActiveInTrees, kRefs3ActiveInSlots, ActiveInBegin);
}

// ---- top-level actions ----

Result CmsTrCtx::BeginTopLevelAction(bool keep, SmsTopLevelAction** out) {
    *out = nullptr;
    const int i = FirstClearBit(m_actionMap, kRefs3TopLevelActions);
    if (i < 0) {
        return REFS_ERROR(m_log, api::kNtNoMemory, kSource);
    }
    // The bit stays set after the action has ended, until ReleaseTopLevelAction, so the caller's
    // pointer does not turn into a newer action in between.
    m_actionMap = uint8_t(m_actionMap | (1u << i));
    SmsTopLevelAction* action = &m_actions[i];
    *action = SmsTopLevelAction{};
    action->Marker = kRefs3ActionOpen;
    ++TopLevelDepth;
    // The newest record at this moment. Ending the action handles the records above it and leaves
    // this one; if the list is empty the mark is null and stands for the whole list.
    action->UndoMark = UndoList;
    action->SavedAcquiredMark = AcquiredBegin;
    action->SavedActiveInMark = ActiveInBegin;
    action->SavedReservation = ReservationAmount;
    // Saved before the next line clears the action bit, so that the end of the action can bring it
    // back.
    action->SavedFlags2 = Flags2;
    Flags2 &= ~kRefs3Ctx2Action;
    if (keep) {
        action->Kept = 1;
        action->SavedCurrentTable = CurrentTable;
        action->SavedFlags2Bit4 = (Flags2 & kRefs3Ctx2ActionSaved) != 0 ? 1 : 0;
        action->SavedFlagsBit8000000 = (Flags & kRefs3CtxActionSaved) != 0 ? 1 : 0;
        Flags2 &= ~(kRefs3Ctx2Action | kRefs3Ctx2ActionSaved);
    }
    // Past every tree already held, so the action's end releases only what
    // it added.
    AcquiredBegin = uint8_t(FirstEmpty(AcquiredTrees, kRefs3AcquiredSlots, AcquiredBegin));
    if (AcquiredEnd < AcquiredBegin) {
        AcquiredEnd = AcquiredBegin;
    }
    ActiveInBegin = uint8_t(FirstEmpty(ActiveInTrees, kRefs3ActiveInSlots, ActiveInBegin));
    *out = action;
    return api::kOk;
}

// The part that commit and abort share. Zeroing the marker makes a second end of the same action
// fail. The current table and the two saved bits come back only if the action was begun with
// `keep`.
void CmsTrCtx::EndTopLevelAction(SmsTopLevelAction* action) {
    action->Marker = 0;
    if (TopLevelDepth != 0) {
        --TopLevelDepth;
    }
    if (action->Kept != 0) {
        CurrentTable = action->SavedCurrentTable;
        Flags2 = action->SavedFlags2Bit4 != 0 ? (Flags2 | kRefs3Ctx2ActionSaved)
                                              : (Flags2 & ~kRefs3Ctx2ActionSaved);
        Flags = action->SavedFlagsBit8000000 != 0 ? (Flags | kRefs3CtxActionSaved)
                                                  : (Flags & ~kRefs3CtxActionSaved);
    }
}

// Releases with the action's own start marks and only then restores the saved ones; in the other
// order the outer trees would go too. The marks work like a stack, so nested actions have to end
// innermost first.
void CmsTrCtx::ReleaseActionTrees(SmsTopLevelAction* action) {
    ReleaseActiveInTrees();
    ActiveInBegin = action->SavedActiveInMark;
    ReleaseAcquiredTrees();
    // The trees held before the action are covered again.
    const uint8_t heldEnd = AcquiredBegin;
    AcquiredBegin = action->SavedAcquiredMark;
    AcquiredEnd = heldEnd > AcquiredBegin ? heldEnd : AcquiredBegin;
}

Result CmsTrCtx::CommitTopLevelAction(SmsTopLevelAction* action) {
    if (action == nullptr || action->Marker != kRefs3ActionOpen) {
        return REFS_ERROR(m_log, api::kNtInvalidTransaction, kSource);
    }
    // Growth during the action is charged to the volume: from 10 to 14 adds 4 to its count. The
    // context's own amount then returns to 10.
    if (ReservationAmount > action->SavedReservation) {
        if (uint64_t* reserved = VolumeReservedCount()) {
            *reserved += ReservationAmount - action->SavedReservation;
        }
    }
    ReservationAmount = action->SavedReservation;
    EndTopLevelAction(action);
    // The records of this action are finished and destroyed here, so a later abort of an outer
    // action no longer finds them and cannot roll their changes back.
    const Result status = CommitUndoRecords(action->UndoMark);
    Flags2 &= ~kRefs3Ctx2Action;
    if (PinCache != nullptr) {
        CmsPinCache::TransferTransactionCachedPins(this);
    }
    if ((action->SavedFlags2 & kRefs3Ctx2Action) != 0) {
        Flags2 |= kRefs3Ctx2Action;
    }
    ReleaseActionTrees(action);
    return status;
}

Result CmsTrCtx::AbortTopLevelAction(SmsTopLevelAction* action) {
    if (action == nullptr || action->Marker != kRefs3ActionOpen) {
        return REFS_ERROR(m_log, api::kNtInvalidTransaction, kSource);
    }
    ReservationAmount = action->SavedReservation;
    EndTopLevelAction(action);
    // The action may be aborted while a wider abort is running. The flag is then left up for the
    // outer one to clear.
    const bool wasAborting = (Flags & kRefs3CtxAborting) != 0;
    Flags |= kRefs3CtxAborting;
    if (PinCache != nullptr) {
        PinCache->DoomAllCachedPins(this);
    }
    // Undoes the records newer than the mark, so work done before the action stays. The action's
    // trees are released only afterwards, since the handlers may still need them.
    const Result status = AbortUndoRecords(action->UndoMark);
    Flags2 = (action->SavedFlags2 & kRefs3Ctx2Action) != 0 ? (Flags2 | kRefs3Ctx2Action)
                                                           : (Flags2 & ~kRefs3Ctx2Action);
    ReleaseActionTrees(action);
    if (!wasAborting) {
        Flags &= ~kRefs3CtxAborting;
    }
    return status;
}

// The last step for an action, after its commit or abort. It frees the slot for
// BeginTopLevelAction and ignores a pointer that is not one of the slots.
void CmsTrCtx::ReleaseTopLevelAction(SmsTopLevelAction* action) {
    for (uint32_t i = 0; i < kRefs3TopLevelActions; ++i) {
        if (&m_actions[i] == action) {
            m_actionMap = uint8_t(m_actionMap & ~(1u << i));
            return;
        }
    }
}

uint32_t CmsTrCtx::TopLevelActionsLent() const {
    return uint32_t(__builtin_popcount(m_actionMap));
}

// ---- undo records ----

SmsUndoRecord* CmsTrCtx::AllocateUndo(CmsBPlusTable* table, REFS_UNDO_OPERATION operation,
                                      uint32_t dataLength, uint32_t dataOffset) {
    // With undo switched off the caller gets the marker, not null, and can tell this from a failed
    // allocation. FormatUndoRecord and FreeUndoRecord accept the marker and do nothing with it.
    if ((Flags & (kRefs3CtxNoUndo | kRefs3CtxRedo)) != 0) {
        return kRefs3UndoMarker;
    }
    // The size is computed in 64 bits. A length of 13 takes 16 bytes behind the header, and
    // 0xFFFFFFFF rounds up to 0x100000000 and is refused below.
    const uint64_t bytes = sizeof(SmsUndoRecord) + RoundUp8(dataLength);
    if (operation >= kRefs3UndoOperations || bytes > 0xFFFFFFFFu) {
        REFS_ERROR(m_log, api::kNtInvalidParameter, kSource);
        return nullptr;
    }
    void* memory = m_mm->Malloc(bytes);
    if (memory == nullptr) {
        REFS_ERROR(m_log, api::kErrNoMemory, kSource);
        return nullptr;
    }
    // Zeroing matters: DestroyRecord and the rollback treat a non-null entry in Pages as a pinned
    // page, and the record is not on the list yet.
    std::memset(memory, 0, size_t(bytes));
    auto* record = static_cast<SmsUndoRecord*>(memory);
    record->Operation = operation;
    record->DataLength = dataLength;
    record->SavedLength = dataLength;
    record->DataOffset = dataOffset;
    record->Table = table;
    // The saved bytes lie in the same allocation as the header, so one Free releases both.
    record->Data = dataLength != 0 ? record->SavedBytes() : nullptr;
    return record;
}

// Fills the record and puts it at the head of the undo list, which owns it from then on. A null
// record or the marker is skipped, so callers need not test for either.
void CmsTrCtx::FormatUndoRecord(SmsUndoRecord* record, SmsLookupStack* stack, const void* source) {
    if (record == nullptr || IsRefs3UndoMarker(record)) {
        return;
    }
    if (stack != nullptr) {
        // MarkKind runs parallel to Pages: a rollback passes each pinned page together with its
        // kind to the mark-clear function.
        record->MarkKind[0] = record->Operation == kRefs3UndoNewPage
                                  ? kRefs3MarkUpdate
                                  : (kRefs3MarkUpdate | kRefs3MarkDeleted);
        record->MarkKind[1] = kRefs3MarkUpdate;
        record->MarkKind[2] = kRefs3MarkUpdate;
        record->Stack = *stack;
        // The page before the change first, then the copy it went to.
        SmsPage* before = stack->OldPage != nullptr ? stack->OldPage : stack->Page;
        SmsPage* after = stack->Page;
        if (before != nullptr) {
            // The record takes pins of its own, and DestroyRecord returns them. The caller still
            // has to clean up its own stack.
            before->Repin(this, 0);
            record->Pages[0] = before;
        }
        if (after != nullptr && after != before) {
            after->Repin(this, 0);
            record->Pages[1] = after;
            // This kind is set only if the old page really links to the new one. When there is no
            // OldPage, both names mean the same page and it is pinned just once, in Pages[0].
            if (before != nullptr && before->NewerCopy == after) {
                record->MarkKind[1] = kRefs3MarkUpdate | kRefs3MarkNewerCopy;
            }
        }
        CmsBPlusTable* table = record->Table;
        // The comparison depends on the numeric order of the operations, so inserting or moving
        // one changes which records get the find-by-key flag.
        if (record->Operation > kRefs3UndoCollapseFreedPage && table != nullptr &&
            (table->TableFlags() & kRefs3TableCombinedBlock) == 0 && before != nullptr &&
            table->GetComposite() != nullptr && table->GetComposite()->IsRootPage(before)) {
            record->UndoFlags |= kRefs3UndoFindByKey;
        }
    }
    if (source != nullptr && record->DataLength != 0) {
        // DataOffset applies to the source, not to the saved copy. For a range-row delete only the
        // first half is filled: a DataLength of 32 copies 16 bytes, and the other 16 stay zero
        // from AllocateUndo.
        const uint32_t length = record->Operation == kRefs3UndoDeleteRangeRow
                                    ? record->DataLength / 2
                                    : record->DataLength;
        std::memcpy(record->SavedBytes(), static_cast<const uint8_t*>(source) + record->DataOffset,
                    length);
    }
    // Numbers start at 0 on an empty list and go up by one from the newest record. After a
    // rollback to a mark, the numbers above it are used again.
    record->Sequence = UndoList != nullptr ? UndoList->Sequence + 1u : 0u;
    record->Next = UndoList;
    UndoList = record;
    // Records of these two operations keep their table alive with a reference. DestroyRecord gives
    // it back by testing the same two operations, so the conditions have to change together.
    if ((record->Operation == kRefs3UndoCreateTable || record->Operation == kRefs3UndoReparent) &&
        record->Table != nullptr) {
        record->Table->AddRef();
    }
}

// For a record that FormatUndoRecord has not linked yet. It frees just the memory: no page is
// unpinned, no table released and nothing unlinked, so a listed record has to go through
// DestroyRecord.
void CmsTrCtx::FreeUndoRecord(SmsUndoRecord* record) {
    if (record != nullptr && !IsRefs3UndoMarker(record)) {
        m_mm->Free(record);
    }
}

// The caller has to take the record off the list first. The table is read before the record's
// memory is freed, and its reference is dropped last.
void CmsTrCtx::DestroyRecord(SmsUndoRecord* record) {
    for (int i = 2; i >= 0; --i) {
        if (SmsPage* page = record->Pages[i]) {
            record->Pages[i] = nullptr;
            page->Unpin(this, kRefs3UnpinCount | kRefs3UnpinDrop);
        }
    }
    CmsBPlusTable* held =
        (record->Operation == kRefs3UndoCreateTable || record->Operation == kRefs3UndoReparent)
            ? record->Table
            : nullptr;
    m_mm->Free(record);
    if (held != nullptr) {
        held->Release();
    }
}

// Works in two passes: the first undoes the changes from newest to oldest with the list intact,
// the second unlinks and destroys the records. Page pins therefore last until all handlers have
// run. The mark itself is not touched; a mark that is not on the list is never met, so everything
// would be rolled back.
Result CmsTrCtx::AbortUndoRecords(SmsUndoRecord* mark) {
    Result first = api::kOk;
    const CmsUndoDispatch::MarkClearFn clear = CmsUndoDispatch::MarkClear();
    for (SmsUndoRecord* r = UndoList; r != nullptr && r != mark; r = r->Next) {
        const SmsUndoHandler& h = CmsUndoDispatch::Handler(r->Operation);
        Result status = api::kOk;
        // Refind runs first so the record can be brought up to date with where its row or page is
        // now, before Abort uses it.
        if (h.Refind != nullptr) {
            status = h.Refind(this, r);
        }
        // A change whose place cannot be found again is not undone at a
        // stale place; the rollback goes on with the older records.
        if (status == api::kOk && h.Abort != nullptr) {
            status = h.Abort(this, r);
        }
        // Marks are cleared even for a record whose undo failed, and before the second pass unpins
        // its pages.
        if (clear != nullptr) {
            for (uint32_t i = 0; i < 3; ++i) {
                if (r->Pages[i] != nullptr) {
                    clear(r->Pages[i], r->MarkKind[i]);
                }
            }
        }
        if (status != api::kOk) {
            REFS_ERROR(m_log, status, kSource);
            if (first == api::kOk) {
                first = status;
            }
        }
    }
    while (UndoList != nullptr && UndoList != mark) {
        SmsUndoRecord* r = UndoList;
        UndoList = r->Next;
        DestroyRecord(r);
    }
    // A rollback that failed somewhere is never reported as complete.
    return first;
}

// Unlike the rollback, this unlinks each record before its handler runs, so a handler sees
// UndoList already pointing at the next older one. A failing handler does not stop the loop: the
// rest are committed too, and the first failure is returned.
Result CmsTrCtx::CommitUndoRecords(SmsUndoRecord* mark) {
    Result first = api::kOk;
    while (UndoList != nullptr && UndoList != mark) {
        SmsUndoRecord* r = UndoList;
        UndoList = r->Next;
        const SmsUndoHandler& h = CmsUndoDispatch::Handler(r->Operation);
        // An operation without a commit handler is no error; its record just goes away with its
        // pins.
        if (h.Commit != nullptr) {
            const Result status = h.Commit(this, r);
            if (status != api::kOk) {
                REFS_ERROR(m_log, status, kSource);
                if (first == api::kOk) {
                    first = status;
                }
            }
        }
        DestroyRecord(r);
    }
    return first;
}

// Counts by walking the full list, so records from before an open action are included.
uint32_t CmsTrCtx::UndoCount() const {
    uint32_t n = 0;
    for (const SmsUndoRecord* r = UndoList; r != nullptr; r = r->Next) {
        ++n;
    }
    return n;
}

}  // namespace VOZD
