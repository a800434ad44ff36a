// The transaction context of the ReFS 1.x engine: the working memory of one
// logical operation. It lends fixed pools of rows, cursors and lookup
// stacks, keeps the stack of active key expressions, holds a reference on
// every B+ table the operation touched, records the undo list that makes the
// operation reversible, nests top-level actions and caches recently pinned
// pages and quick indexes. Commit keeps the changes, abort rolls them back;
// both reset the context for the next operation.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_index.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Context flags this file gives a meaning (the others belong to the volume,
// the tables and the allocator and are only carried).
inline constexpr uint32_t kRefs1CtxAborting = 0x2;          // set by Abort until the reset
inline constexpr uint32_t kRefs1CtxAllocatorLocked = 0x20;  // holds the volume allocator's lock
inline constexpr uint32_t kRefs1CtxRecentPins = 0x80;  // a full context: pinned-page slots in use
inline constexpr uint32_t kRefs1CtxCollapseActions =
    0x800;  // top-level actions join the transaction
inline constexpr uint32_t kRefs1CtxCheckpointing = 0x8000;
// The bits ReuseTransaction keeps.
inline constexpr uint32_t kRefs1CtxKeepMask = 0x1FAE5C0;

// Fixed sizes of the context.
inline constexpr uint32_t kRefs1PoolSize = 16;     // rows, cursors, lookup stacks
inline constexpr uint32_t kRefs1TreeSetSize = 12;  // slots of each tree set
inline constexpr uint32_t kRefs1CoreExpressions = 2;
inline constexpr uint32_t kRefs1CtxExpressions = 9;
inline constexpr uint32_t kRefs1QuickIndexSlots = 3;
inline constexpr uint32_t kRefs1RecentPinSlots = 3;
inline constexpr uint32_t kRefs1AllocatorLockSlots = 4;
// Entry bytes the context's checksum blob can hold (one 16 KiB chunk needs
// 8 at most), and the room SwapDirectorData exchanges through.
inline constexpr uint32_t kRefs1ScratchBlobEntries = 56;
inline constexpr uint32_t kRefs1ScratchSwapBytes = 128;
// Busy word of the scratch buffer while the self-checksum code uses it.
inline constexpr uint64_t kRefs1ScratchSelfChecksum = 30;
// The last pin failure's address when there was none.
inline constexpr uint64_t kRefs1NoPinFailure = 0x0BADF00D;

// One active key expression.
struct SmsExpression1 {
    const CmsKey* Key;
    const SmsPropertyDef1* PropertyDef;
    CmsTable1* Table;
    const SmsKeyRule1* KeyRule;  // null when the rule number is 12 or more
    uint64_t Reserved;
    uint32_t Flags;
};

// Flags of PushActiveExpression that become expression flags.
inline constexpr uint32_t kRefs1PushNameOnly = 0x80000;    // kept as it is
inline constexpr uint32_t kRefs1PushIgnoreCase = 0x10000;  // becomes 0x2
inline constexpr uint32_t kRefs1PushExpr8 = 0x8000;        // becomes 0x8

// Kinds of undo record.
enum REFS1_UNDO_OPERATION : uint32_t {
    kRefs1UndoAllocateClusters = 1,   // cluster allocation; the space reservation
    kRefs1UndoDeleteEntry = 2,        // deleted index entry
    kRefs1UndoDeleteEntryForced = 3,  // the same, forced
    kRefs1UndoInsertEntry = 4,        // inserted index entry
    kRefs1UndoCollapseRoot = 5,
    kRefs1UndoPushRoot = 6,
    kRefs1UndoUpdateEntry = 7,    // the entry before an in-place update
    kRefs1UndoRaiseDirector = 8,  // the director before it was raised
    kRefs1UndoMergeSiblings = 9,  // the merge's space reservation
    kRefs1UndoBucketSplit = 10,
    kRefs1UndoTableAllocation = 11,  // range, allocator, reservation
    kRefs1UndoRootData = 12,         // the replaced root data bytes
    kRefs1UndoRegionCounters = 13,   // two counter deltas and the allocator
    kRefs1UndoNewPage = 14,          // a page allocated for copy on write
    kRefs1UndoCollapseFreedPage = 15,
    kRefs1UndoDeleteQueue = 16,  // SmsDetails1
    kRefs1UndoReparent = 17,     // SmsReparentUndoRecord1
    kRefs1UndoCreateTable = 18,  // holds a reference on the new table
    kRefs1UndoDeleteTable = 19,
};
inline constexpr uint32_t kRefs1UndoOperations = 20;  // 1..19

// Undo flags.
inline constexpr uint8_t kRefs1UndoFindByKey = 0x1;     // abort finds the row again by its key
inline constexpr uint8_t kRefs1UndoDirectorSwap = 0x2;  // a director-data swap went with it
// Mark kinds: which mark of a page abort clears.
inline constexpr uint32_t kRefs1MarkUpdate = 1;
inline constexpr uint32_t kRefs1MarkDeleted = 2;

// One reversible change. Allocated with its saved bytes right behind it
// (length rounded up to 8).
struct SmsUndoRecord1 {
    SmsUndoRecord1* Next;  // next older record
    uint32_t DataLength;
    uint32_t Sequence;   // the next older record's plus 1; 0 for the oldest
    uint32_t Operation;  // REFS1_UNDO_OPERATION
    uint8_t UndoFlags;
    uint8_t SavedLevel;  // applied when not 0
    uint16_t Reserved;
    uint32_t MarkKind[3];
    uint32_t DataOffset;
    void* Data;  // the saved bytes (behind the record) or a payload record
    CmsBPlusTable1* Table;
    // Pages the record keeps pinned, each with one undo hold.
    SmsPage1* Pages[3];
    SmsLookupStack1 Stack;  // the lookup stack at the time of the change

    uint8_t* SavedBytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(SmsUndoRecord1) % 8 == 0);

// The value that stands for a record when the context makes none.
inline SmsUndoRecord1* const kRefs1UndoMarker = reinterpret_cast<SmsUndoRecord1*>(uintptr_t{1});
inline bool IsRefs1UndoMarker(const SmsUndoRecord1* record) {
    return record == kRefs1UndoMarker;
}

// How one kind of change is rolled back and made final; its owner supplies
// the functions (the B+ table, the allocator, page access, the volume). A
// null function does nothing.
struct SmsUndoHandler1 {
    // Finds the change's place again before the rollback; pages it pins
    // replace the recorded ones (their holds move to the record).
    Result (*Refind)(CmsTrCtx1* ctx, SmsUndoRecord1* record);
    // Rolls the change back.
    Result (*Abort)(CmsTrCtx1* ctx, SmsUndoRecord1* record);
    // Makes the change final at commit.
    void (*Commit)(CmsTrCtx1* ctx, SmsUndoRecord1* record);
};

// The process-wide table of undo handlers and the commit's tree update.
// Refs1InstallUndoHandlers (refs1_undo_dispatch.cpp) wires the owners'
// functions; the volume calls it before its first transaction. Tests set
// their own.
class CmsUndoDispatch1 {
public:
    static const SmsUndoHandler1& Handler(uint32_t operation);
    static void SetHandler(uint32_t operation, const SmsUndoHandler1& handler);
    // Runs the bound-tree update of a table at commit.
    using TreeUpdateFn = Result (*)(CmsTrCtx1* ctx, CmsTable1* table);
    static TreeUpdateFn TreeUpdate();
    static void SetTreeUpdate(TreeUpdateFn fn);
    // Back to no handlers at all.
    static void Reset();
};
void Refs1InstallUndoHandlers();

// A top-level action: a sub-transaction committed or rolled back alone.
struct SmsTopLevelAction1 {
    SmsUndoRecord1* UndoMark;  // the undo head when the action began
    uint32_t AcquiredMark;
    uint32_t ActiveInMark;
    // Set when the action counted in the depth (an action collapsed into the
    // whole transaction does not).
    uint8_t Nested;
};

// The part of the context that key comparison, page release and cursors
// need. Cores without a full context hold two expressions.
class CmsTransactionCore1 {
public:
    CmsTransactionCore1(CFileSystemRefs1* volume, api::IBaseMemoryManager* mm, api::IBaseLog* log);
    virtual ~CmsTransactionCore1() = default;
    CmsTransactionCore1(const CmsTransactionCore1&) = delete;
    CmsTransactionCore1& operator=(const CmsTransactionCore1&) = delete;

    // The top expression, null when none is active.
    virtual SmsExpression1* GetActiveExpression();
    // A new top expression, null when the stack is full. The key rule is
    // the Meta rule when the definition asks for meta keys, else its key
    // type's (none for 12 or more).
    [[nodiscard]] virtual SmsExpression1* PushActiveExpression(CmsTable1* table, const CmsKey* key,
                                                               const SmsPropertyDef1* def,
                                                               uint32_t flags);
    void PopActiveExpression() {
        if (ExpressionCount != 0) {
            --ExpressionCount;
        }
    }
    // The full context this core is part of, or null.
    virtual CmsTrCtx1* FullContext() { return nullptr; }

    api::IBaseMemoryManager* MemoryManager() const { return m_mm; }
    api::IBaseLog* Log() const { return m_log; }
    // The volume's up-case table for string keys (null: ASCII only).
    const uint16_t* Upcase = nullptr;

    CFileSystemRefs1* Volume;
    uint32_t Flags;
    SmsExpression1 Expressions[kRefs1CoreExpressions];
    uint8_t ExpressionCount;

protected:
    virtual uint32_t ExpressionCapacity() const { return kRefs1CoreExpressions; }
    virtual SmsExpression1* ExpressionSlot(uint32_t index) { return &Expressions[index]; }

    api::IBaseMemoryManager* m_mm;
    api::IBaseLog* m_log;
};

// A page pinned once and shared by the transaction's later pins of it.
struct SmsRecentPin1 {
    SmsPage1* Page;
    uint32_t Count;
};

// An allocator table this transaction keeps locked.
struct SmsAllocatorLock1 {
    CmsAllocator* Allocator;
    SmsPage1* LockedRoot;
    SmsPage1* MigratedRoot;
};

// What an embedded root that could not be pinned left behind.
struct SmsPinFailure1 {
    uint64_t Lcn;  // kRefs1NoPinFailure when there was none
    SmsPage1* Page;
    SmsPage1* OtherPage;
    SmsLookupStack1 Stack;
};

class CmsTrCtx1 : public CmsTransactionCore1 {
public:
    CmsTrCtx1(CFileSystemRefs1* volume, api::IBaseMemoryManager* mm, api::IBaseLog* log);
    // Pooled cursors still attached are cleaned by their tables; grown row
    // and cursor buffers are freed; an undo list still held is rolled back.
    ~CmsTrCtx1() override;

    // The checksum blob of the scratch buffer for one 16 KiB chunk of the
    // kind. kNtInvalidParameter for a kind above 2.
    Result Init(uint32_t checksumKind);

    // Keeps the changes: the volume's commit (fill marks, lock flag, undo
    // records), then, when asked and a table came back, its bound-tree
    // update in this context, whose status is returned.
    Result Commit(bool updateTrees);
    // Rolls every change back; returns the status of the oldest undo step.
    Result Abort();
    // The volume's part of commit and abort. VolumeCommit gives back (with
    // a reference, when asked) the base table of the newest record's table.
    Result VolumeCommit(CmsTable1** tableOut);
    Result VolumeAbort();
    // Resets the context for the next operation.
    void ReuseTransaction();
    // Back to the idle flags.
    void Release() { Flags = kRefs1CtxRecentPins; }

    // ---- expressions ----
    CmsTrCtx1* FullContext() override { return this; }

    // ---- pools: null / kNtNoMemory when all 16 are lent ----
    [[nodiscard]] Result PopRow(CmsRowWithBuffer** row);
    void PushRow(CmsRowWithBuffer* row);
    // A cursor from the pool; the caller starts it with ReInit.
    [[nodiscard]] Result PopCursor(CmsMatchAllCursor1** cursor);
    // Unlinks the cursor from the active list and gives it back.
    void PushCursor(CmsTableCursor1* cursor);
    // A zeroed lookup stack.
    [[nodiscard]] Result PopLookupStack(SmsLookupStack1** stack);
    void PushLookupStack(SmsLookupStack1* stack);
    uint32_t RowsLent() const;
    uint32_t CursorsLent() const;
    uint32_t StacksLent() const;

    // ---- tree sets: each added table holds one reference ----
    // kNtNoMemory when the set is full: nothing is recorded and no
    // reference taken, so the caller's operation fails instead of using a
    // table the transaction does not hold.
    [[nodiscard]] Result AddUnacquiredTree(CmsBPlusTable1* table);
    [[nodiscard]] Result AddActiveInTree(CmsBPlusTable1* table);
    [[nodiscard]] Result AddAcquiredTree(CmsBPlusTable1* table);
    bool IsTreeUnacquired(const CmsBPlusTable1* table) const;
    bool IsActiveInTree(const CmsBPlusTable1* table) const;
    bool IsTreeAcquired(const CmsBPlusTable1* table) const;
    void ReleaseUnacquiredTrees();
    void ReleaseActiveInTrees();
    void ReleaseAcquiredTrees();

    // ---- top-level actions ----
    void BeginTopLevelAction(SmsTopLevelAction1* action, bool force);
    Result CommitTopLevelAction(SmsTopLevelAction1* action);
    Result AbortTopLevelAction(SmsTopLevelAction1* action);

    // ---- undo records (mark null: all) ----
    // Links a formatted record as the newest (sets its sequence).
    void LinkUndoRecord(SmsUndoRecord1* record);
    Result AbortUndoRecords(SmsUndoRecord1* mark);
    Result CommitUndoRecords(SmsUndoRecord1* mark);
    // Releases one of the record's pages (its undo hold) and clears the slot.
    void ReleaseUndoPage(SmsUndoRecord1* record, uint32_t index);

    // ---- other services ----
    // Caches the quick index for the container (ignored when empty or when
    // all slots belong to other containers).
    void StoreQuickIndex(CmsContainerBase* container, const SmsQuickIndex1* quick);
    const SmsQuickIndex1* FindQuickIndex(const CmsContainerBase* container) const;
    // Exchanges the director data (child references) of two index entries
    // of one node. kNtCorruptTable when either reference does not lie in its
    // entry's value or the two differ in length: nothing changes.
    Result SwapDirectorData(SmsIndexEntry1* a, SmsIndexEntry1* b);
    // Cleans every active cursor but keep that enumerates table or a
    // descendant of it; unlinks cursors without a table.
    void CleanActiveCursor(CmsTable1* table, CmsTableCursor1* keep);
    // Links a cursor into the active list (the table's enumeration).
    void ListActiveCursor(CmsTableCursor1* cursor);
    // Leaves the bound-tree ring alone and clears its holder.
    void ReleaseBoundTreesWithoutUnbinding(SmsBindable1* bindable);
    // Moves the bindable's queued deletions into the checkpoint context's
    // map and frees them in the volume allocator (refs1_trctx_queue.cpp).
    // FreeLcns failures are logged and counted in FreeLcnsFailures.
    void ProcessDeleteQueue(SmsCheckpointContext1* checkpoint, SmsBindable1* bindable);

    // The checksum blob of one chunk in the volume's kind, with room for
    // kRefs1ScratchBlobEntries entry bytes behind its header.
    SmsChecksumBlob* ScratchBlob() { return reinterpret_cast<SmsChecksumBlob*>(m_scratch.Blob); }
    static constexpr uint32_t ScratchBlobCapacity() { return kRefs1ScratchBlobEntries; }
    uint8_t* ScratchArea() { return m_scratch.Swap; }

    // ---- state other parts of the engine read and set ----
    CmsBPlusTable1* AcquiredTrees[kRefs1TreeSetSize];
    CmsBPlusTable1* UnacquiredTrees[kRefs1TreeSetSize];
    CmsBPlusTable1* ActiveInTrees[kRefs1TreeSetSize];
    CmsBPlusTable1* EnteredTree;
    SmsUndoRecord1* UndoList;
    SmsCursorLink1 ActiveCursors;
    SmsQuickIndex1 QuickIndexes[kRefs1QuickIndexSlots];
    CmsContainerBase* QuickIndexOwners[kRefs1QuickIndexSlots];
    SmsRecentPin1 RecentPins[kRefs1RecentPinSlots];
    SmsAllocatorLock1 AllocatorLocks[kRefs1AllocatorLockSlots];
    uint32_t AcquiredFillMark;
    uint32_t ActiveInFillMark;
    CmsRowWithBuffer ScratchRow;
    SmsPinFailure1 LastPinFailure;
    // 0 while the scratch buffer is free; kRefs1ScratchSelfChecksum while
    // the self-checksum code uses it.
    uint64_t ScratchBusy;
    uint64_t TopLevelDepth;
    // The byte the B+ table's tree entry consults (set while checkpointing).
    uint8_t EntryOverride;
    // Raised for every page record made; the record's stamp.
    uint32_t Counter;
    // Delete-queue ranges the volume allocator refused to free.
    uint64_t FreeLcnsFailures;

protected:
    uint32_t ExpressionCapacity() const override { return kRefs1CtxExpressions; }
    SmsExpression1* ExpressionSlot(uint32_t index) override;

private:
    CmsMatchAllCursor1* CursorAt(uint32_t index) {
        return reinterpret_cast<CmsMatchAllCursor1*>(m_cursorStore) + index;
    }
    void FreeUndoRecord(SmsUndoRecord1* record);
    Result AddToSet(CmsBPlusTable1** set, uint32_t from, CmsBPlusTable1* table);
    void ReleaseSet(CmsBPlusTable1** set, uint32_t from);
    // Releases one page through the recently-pinned slot rule, else
    // UnpinCommon.
    void ReleasePage(SmsPage1* page);

    SmsExpression1 m_moreExpressions[kRefs1CtxExpressions - kRefs1CoreExpressions];
    struct Scratch {
        alignas(8) uint8_t Blob[sizeof(SmsChecksumBlob) + kRefs1ScratchBlobEntries];
        alignas(8) uint8_t Swap[kRefs1ScratchSwapBytes];
    } m_scratch;
    CmsRowWithBuffer m_rows[kRefs1PoolSize];
    // Bit i set while row i is lent (a lent row may well hold an empty key).
    uint32_t m_rowMap = 0;
    alignas(CmsMatchAllCursor1) unsigned char m_cursorStore[kRefs1PoolSize *
                                                            sizeof(CmsMatchAllCursor1)];
    uint32_t m_cursorMap = 0;
    SmsLookupStack1 m_stacks[kRefs1PoolSize];
    uint32_t m_stackMap = 0;
};

}  // namespace VOZD
