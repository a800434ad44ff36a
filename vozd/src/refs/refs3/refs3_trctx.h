// The ReFS 3.x transaction context: the working memory of one logical
// operation. It lends fixed pools of rows, cursors and lookup stacks, keeps
// the stack of active key expressions, holds a reference on every B+ table
// the operation touched (three sets), records the undo list that makes the
// operation reversible, nests top-level actions from a pool of eight,
// counts the clusters the operation reserved and caches recently pinned
// pages and quick indexes. Commit keeps the changes, abort rolls them back;
// both reset the context for the next operation.
//
// Pools and sets never fail silently: a full pool or set answers a status
// and records nothing, so no caller goes on with an object the transaction
// does not hold.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// ---- flags of the core (the others belong to the volume, the tables and
// the allocators and are only carried) ----
inline constexpr uint32_t kRefs3CtxRedo = 0x1;  // log restart: no undo, no actions
inline constexpr uint32_t kRefs3CtxAborting = 0x2;
inline constexpr uint32_t kRefs3CtxInAllocation = 0x10;
inline constexpr uint32_t kRefs3CtxRecentPins = 0x80;  // recently-pinned slots in use
inline constexpr uint32_t kRefs3CtxPageDeleted = 0x4000;
inline constexpr uint32_t kRefs3CtxSkipPageFree = 0x10000;
inline constexpr uint32_t kRefs3CtxNoUndo = 0x20000;         // AllocateUndo answers the marker
inline constexpr uint32_t kRefs3CtxActionSaved = 0x8000000;  // saved by a keeping action
// The bits ReuseTransaction keeps.
inline constexpr uint32_t kRefs3CtxKeepMask = 0xC6FAE5C0;

// ---- the core's second flags word ----
inline constexpr uint32_t kRefs3Ctx2Reparenting = 0x1;
inline constexpr uint32_t kRefs3Ctx2ActionSaved = 0x4;  // saved by a keeping action
inline constexpr uint32_t kRefs3Ctx2IntegrityTree = 0x2000;
inline constexpr uint32_t kRefs3Ctx2Action = 0x4000;  // saved and restored by every action
// A tree update at commit: 0x10000 when undo records exist, 0x20000 always.
inline constexpr uint32_t kRefs3Ctx2TreeUpdateIfUndo = 0x10000;
inline constexpr uint32_t kRefs3Ctx2TreeUpdate = 0x20000;
inline constexpr uint32_t kRefs3Ctx2KeepMask = 0x7D98009;

// ---- the core's flag byte ----
inline constexpr uint8_t kRefs3CoreCreatingFileTable = 0x1;
inline constexpr uint8_t kRefs3CoreReplayingLog = 0x4;
inline constexpr uint8_t kRefs3CoreUnwrittenRange = 0x20;
inline constexpr uint8_t kRefs3CoreStreamUndo = 0x40;

// ---- fixed sizes ----
inline constexpr uint32_t kRefs3PoolSize = 16;  // rows, cursors, lookup stacks
inline constexpr uint32_t kRefs3AcquiredSlots = 15;
inline constexpr uint32_t kRefs3UnacquiredSlots = 20;
inline constexpr uint32_t kRefs3ActiveInSlots = 15;
inline constexpr uint32_t kRefs3CoreExpressions = 2;
inline constexpr uint32_t kRefs3CtxExpressions = 9;
inline constexpr uint32_t kRefs3TopLevelActions = 8;
inline constexpr uint32_t kRefs3QuickIndexSlots = 3;
inline constexpr uint32_t kRefs3RecentPinSlots = 3;
inline constexpr uint32_t kRefs3ContainerPinSlots = 4;
inline constexpr uint32_t kRefs3LookupCacheSlots = 2;
// Entry bytes the context's checksum blob can hold (one metadata page needs
// 16 at most), the key range scratch (48 bytes and its in-use byte) and the
// room SwapDirectorData exchanges through.
inline constexpr uint32_t kRefs3ScratchBlobEntries = 56;
inline constexpr uint32_t kRefs3ScratchKeyRangeBytes = 49;
inline constexpr uint32_t kRefs3ScratchSwapBytes = 128;
// The marker of an open top-level action.
inline constexpr uint32_t kRefs3ActionOpen = 0xABBA;
// The flush code Commit hands the volume after a tree update.
inline constexpr uint32_t kRefs3CommitFlushCode = 17;
// The flush code Release hands the volume for its own context.
inline constexpr uint32_t kRefs3ReleaseFlushCode = 3;

// Flags of PushActiveExpression that become expression flags.
inline constexpr uint32_t kRefs3PushExact = 0x8000;         // becomes 0x8
inline constexpr uint32_t kRefs3PushIgnoreCase = 0x10000;   // becomes 0x2
inline constexpr uint32_t kRefs3PushSentinel = 0x20000;     // becomes 0x4
inline constexpr uint32_t kRefs3PushKeptBits = 0xFFF80000;  // bits 19 and up, kept as they are
// The key types with rows in the second rule table.
inline constexpr uint32_t kRefs3KeyTypeTable2First = 4097;
inline constexpr uint32_t kRefs3KeyTypeTable2Last = 4098;
// The rule row of meta keys in the first table.
inline constexpr uint32_t kRefs3MetaRuleRow = 7;

// One active key expression.
struct SmsExpression {
    const CmsKey* Key;
    const SmsPropertyDef* PropertyDef;
    CmsTable* Table;
    const SmsKeyRule* KeyRule;  // null for a key type without a rule
    uint32_t Flags;
};

// ---- undo records ----

// Kinds of undo record; what each saves and what its abort does is the
// owner's (the rollback functions registered in CmsUndoDispatch).
enum REFS_UNDO_OPERATION : uint32_t {
    kRefs3UndoNone = 0,
    kRefs3UndoCopyPage = 1,  // AllocateAndCopy to new clusters
    kRefs3UndoDeleteEntry = 2,
    kRefs3UndoDeleteEntryForced = 3,
    kRefs3UndoInsertEntry = 4,
    kRefs3UndoCollapseRoot = 5,
    kRefs3UndoPushRoot = 6,
    kRefs3UndoUpdateEntry = 7,
    kRefs3UndoUpdateDuringInsert = 8,
    kRefs3UndoMergeSiblings = 9,
    kRefs3UndoBucketSplit = 10,
    kRefs3UndoAllocateClusters = 11,  // 96 bytes: ranges, allocator, options, reservation
    kRefs3UndoRootData = 12,          // the old bytes and their offset
    kRefs3UndoRegionCounters = 13,    // the allocator and two 64-bit deltas
    kRefs3UndoNewPage = 14,           // a page newly allocated for copy on write
    kRefs3UndoCollapseFreedPage = 15,
    kRefs3UndoDeleteQueue = 16,           // queued deletion of clusters
    kRefs3UndoProcessedDeleteQueue = 17,  // queued deletion of processed clusters
    kRefs3UndoReparent = 18,              // SmsReparentUndoRecord
    kRefs3UndoCreateTable = 19,           // holds a reference on the table
    kRefs3UndoDeleteTable = 20,
    kRefs3UndoIntegrity = 21,  // checksum type and integrity flag
    kRefs3UndoStreamAllocation = 22,
    kRefs3UndoUnused23 = 23,
    kRefs3UndoParentIdentifier = 24,
    kRefs3UndoSplitFields = 25,  // the two saved 64-bit fields of a split
    kRefs3UndoInsertDuringSplit = 26,
    kRefs3UndoRangeMapEntry = 27,
    kRefs3UndoRestoreRows = 28,
    kRefs3UndoObjectPayload = 29,
    kRefs3UndoStreamChecksums = 30,
    kRefs3UndoRefcount = 31,
    kRefs3UndoStreamValidState = 32,
    kRefs3UndoDeleteRangeRow = 33,  // twice the entry's length, the entry in the first half
    kRefs3UndoSliceRangeRows = 34,
    kRefs3UndoTrashTable = 35,
    kRefs3UndoContainerValidState = 36,
};
inline constexpr uint32_t kRefs3UndoOperations = 37;  // 0..36

// Undo flags.
inline constexpr uint8_t kRefs3UndoFindByKey = 0x1;     // abort finds the row again by its key
inline constexpr uint8_t kRefs3UndoDirectorSwap = 0x2;  // a director-data swap went with it
// Mark kinds, as bits: which marks of a page abort clears.
inline constexpr uint32_t kRefs3MarkUpdate = 0x1;     // the update mark and update link
inline constexpr uint32_t kRefs3MarkDeleted = 0x2;    // the deleted mark
inline constexpr uint32_t kRefs3MarkNewerCopy = 0x4;  // the page is the newer copy of page 0

// One reversible change: 176 bytes (with the lookup stack's 88), then the
// saved bytes in the same allocation, rounded up to a multiple of 8.
struct SmsUndoRecord {
    SmsUndoRecord* Next;  // next older record
    // Both hold the data length.
    uint32_t DataLength;
    uint32_t SavedLength;
    uint32_t Sequence;   // the next older record's plus 1; 0 for the oldest
    uint32_t Operation;  // REFS_UNDO_OPERATION
    uint8_t UndoFlags;
    uint8_t SavedLevel;  // applied when not 0
    uint16_t Reserved;
    uint32_t MarkKind[3];
    uint32_t DataOffset;
    uint32_t Reserved2;
    void* Data;  // the saved bytes (behind the record) or a payload record
    CmsBPlusTable* Table;
    // Pages the record keeps pinned, one pin each.
    SmsPage* Pages[3];
    SmsLookupStack Stack;  // the lookup stack at the time of the change

    uint8_t* SavedBytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* SavedBytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(SmsUndoRecord) % 8 == 0);

// The value that stands for a record when the context makes none.
inline SmsUndoRecord* const kRefs3UndoMarker = reinterpret_cast<SmsUndoRecord*>(uintptr_t{1});
inline bool IsRefs3UndoMarker(const SmsUndoRecord* record) {
    return record == kRefs3UndoMarker;
}

// How one kind of change is rolled back and made final; its owner supplies
// the functions (the B+ table, the allocators, pages, the volume). A null
// function does nothing.
struct SmsUndoHandler {
    // Finds the change's place again before the rollback; pages it pins
    // replace the recorded ones (their pins move to the record). A failure
    // skips the rollback of this record and is the abort's result.
    Result (*Refind)(CmsTrCtx* ctx, SmsUndoRecord* record);
    // Rolls the change back.
    Result (*Abort)(CmsTrCtx* ctx, SmsUndoRecord* record);
    // Makes the change final at commit.
    Result (*Commit)(CmsTrCtx* ctx, SmsUndoRecord* record);
};

// The process-wide table of undo handlers, indexed by REFS_UNDO_OPERATION.
// Each owner's source gives an install function that sets its rows;
// Refs3InstallUndoHandlers (refs3_undo_dispatch.cpp) calls them all and the
// engine calls it before its first transaction. Tests set their own rows.
class CmsUndoDispatch {
public:
    static const SmsUndoHandler& Handler(uint32_t operation);
    static void SetHandler(uint32_t operation, const SmsUndoHandler& handler);
    // Clears the marks of a page that a rolled-back record names (kinds
    // kRefs3Mark…); set by the owner of the page marks, none: nothing.
    using MarkClearFn = void (*)(SmsPage* page, uint32_t kind);
    static MarkClearFn MarkClear();
    static void SetMarkClear(MarkClearFn fn);
    // Back to no handlers at all.
    static void Reset();
};
void Refs3InstallUndoHandlers();

// Payload of undo 16: a range put on a delete queue (a container range map)
// by the transaction. Abort takes it off the queue again, so clusters an
// aborted transaction still references are never freed; commit leaves it
// queued for the checkpoint.
struct SmsDeleteQueueUndo {
    uint64_t RangeStart;
    uint64_t RangeLength;
    CmsContainerRangeMap* Queue;
    uint64_t* QueuedCount;  // the owner's count of queued clusters, or null
};
static_assert(sizeof(void*) != 8 || sizeof(SmsDeleteQueueUndo) == 32);
// The rollback of undo 16 (the dispatch's row; its commit does nothing).
Result Refs3AbortDeleteQueueUndo(CmsTrCtx* ctx, SmsUndoRecord* record);

// ---- top-level actions ----

// A sub-transaction committed or rolled back alone. Lent from the context's
// pool of eight; the caller gives it back with ReleaseTopLevelAction.
struct SmsTopLevelAction {
    SmsUndoRecord* UndoMark;  // the undo head when the action began
    uint64_t SavedReservation;
    CmsTable* SavedCurrentTable;   // keeping actions only
    uint8_t SavedFlags2Bit4;       // the second flags' 0x4 (keeping actions)
    uint8_t SavedFlagsBit8000000;  // the flags' 0x8000000 (keeping actions)
    uint8_t SavedAcquiredMark;
    uint8_t SavedActiveInMark;
    uint32_t Marker;  // kRefs3ActionOpen while open
    uint32_t SavedFlags2;
    uint8_t Kept;  // begun with keep: the saved table and bits come back at its end
    uint8_t Reserved[3];
};

// The part of the context that key comparison, page release and cursors
// need. Cores without a full context hold two expressions.
class CmsTransactionCore {
public:
    CmsTransactionCore(CFileSystemRefs* volume, api::IBaseMemoryManager* mm, api::IBaseLog* log);
    virtual ~CmsTransactionCore() = default;
    CmsTransactionCore(const CmsTransactionCore&) = delete;
    CmsTransactionCore& operator=(const CmsTransactionCore&) = delete;

    // The top expression, null when none is active.
    virtual SmsExpression* GetActiveExpression();
    // A new top expression, null when the stack is full. The key rule is
    // the meta rule when the definition asks for meta keys, else its key
    // type's (KeyRuleTable rows 0 to 11, KeyRuleTable2 for 4097 and 4098,
    // none otherwise).
    [[nodiscard]] virtual SmsExpression* PushActiveExpression(CmsTable* table, const CmsKey* key,
                                                              const SmsPropertyDef* def,
                                                              uint32_t flags);
    void PopActiveExpression() {
        if (ExpressionCount != 0) {
            --ExpressionCount;
        }
    }
    // The full context this core is part of, or null.
    virtual CmsTrCtx* FullContext() { return nullptr; }

    // Unpins the stack's second page, then its first (Unpin with 3), clears
    // the stack and returns the last unpin status. The caller gives a
    // pooled stack back itself.
    Result CleanupLookupStack(SmsLookupStack* stack);

    api::IBaseMemoryManager* MemoryManager() const { return m_mm; }
    api::IBaseLog* Log() const { return m_log; }

    CFileSystemRefs* Volume;
    uint32_t Flags;
    uint32_t ReuseWord;  // cleared on reuse
    // The volume's up-case table for name keys (65536 units; null: only
    // a-z fold).
    const uint16_t* Upcase = nullptr;
    SmsExpression Expressions[kRefs3CoreExpressions];
    uint8_t ExpressionCount;
    uint8_t CoreFlags;  // kRefs3Core…
    uint32_t Flags2;

protected:
    virtual uint32_t ExpressionCapacity() const { return kRefs3CoreExpressions; }
    virtual SmsExpression* ExpressionSlot(uint32_t index) { return &Expressions[index]; }

    api::IBaseMemoryManager* m_mm;
    api::IBaseLog* m_log;
};

// A page pinned once and shared by the transaction's later pins of it.
struct SmsRecentPin {
    SmsPage* Page;
    uint32_t Count;
};

// A pinned volume container (filled by the container table).
struct SmsContainerPin {
    void* Container;
    uint32_t Count;
};

// A stream's lookup map cached for the transaction.
struct SmsLookupCacheEntry {
    CmsStream* Stream;
    CmsRangeMap* Map;
};

class CmsTrCtx : public CmsTransactionCore {
public:
    // Takes the up-case table from the volume when it has one.
    CmsTrCtx(CFileSystemRefs* volume, api::IBaseMemoryManager* mm, api::IBaseLog* log);
    // Pooled cursors still attached are cleaned by their tables; grown row
    // and cursor buffers are freed; an undo list still held is rolled back.
    ~CmsTrCtx() override;

    // The scratch checksum blob for one metadata page: the 32-bit family
    // (MetadataChecksumTable row 1) on 4 KiB clusters, else the 64-bit one
    // (row 2); the context's pin cache. kNtNotSupported without a volume
    // geometry, kErrNoMemory.
    Result Init();

    // Keeps the changes: the volume's commit (CommitTx), then, when a tree
    // update is wanted and a table came back, its UpdateTree in this
    // context and the volume's commit again, then the volume's flush (code
    // 17). The first failure is returned: a failed tree update or flush is
    // not success.
    Result Commit(bool flush = false, bool flag2 = false, SmsLsn* lsn = nullptr);
    // Rolls every change back (the queued frees included) and resets the
    // context; returns the rollback's status.
    Result Abort();
    // Ends the use of the context: frees every top-level action, flags back
    // to 0x80, second flags 0; the volume's own context flushes the volume
    // when a flush is pending.
    Result Release();
    // Resets the context for the next operation.
    void ReuseTransaction();
    // Whether Commit would ask for a tree update.
    bool TreeUpdateWanted() const;

    // ---- expressions ----
    CmsTrCtx* FullContext() override { return this; }

    // ---- pools: kNtNoMemory and null when all 16 are lent ----
    [[nodiscard]] Result PopRow(CmsRowWithBuffer** row);
    // Gives a row back (its key and value cleared).
    void PushRow(CmsRowWithBuffer* row);
    // A cursor from the pool; the caller starts it with ReInit and gives it
    // back with PushCursor.
    [[nodiscard]] Result PopCursor(CmsMatchAllCursor** cursor);
    // Cleans the cursor through its table, unlinks it and gives it back.
    void PushCursor(CmsTableCursor* cursor);
    // A zeroed lookup stack.
    [[nodiscard]] Result PopLookupStack(SmsLookupStack** stack);
    // Gives a stack back (the caller cleaned it).
    void PushLookupStack(SmsLookupStack* stack);
    uint32_t RowsLent() const;
    uint32_t CursorsLent() const;
    uint32_t StacksLent() const;

    // ---- tree sets: each table in a set holds one reference ----
    // kNtNoMemory when the set is full: nothing is recorded and no
    // reference taken, so the caller's operation fails instead of using a
    // table the transaction does not hold. `added` (may be null) says
    // whether the table is new in the set.
    [[nodiscard]] Result AddAcquiredTree(CmsBPlusTable* table, bool* added = nullptr);
    [[nodiscard]] Result AddUnacquiredTree(CmsBPlusTable* table, bool* added = nullptr);
    // The first empty slot at or after the active-in mark.
    [[nodiscard]] Result AddActiveInTree(CmsBPlusTable* table);
    // Nothing when the table is anywhere in the set, else AddActiveInTree.
    [[nodiscard]] Result AddActiveInTreeEx(CmsBPlusTable* table, bool* added = nullptr);
    bool IsTreeAcquired(const CmsBPlusTable* table) const;
    bool IsTreeUnacquired(const CmsBPlusTable* table) const;
    bool IsActiveInTree(const CmsBPlusTable* table) const;
    // From the acquired begin mark to the end mark; the end mark returns to
    // the begin mark.
    void ReleaseAcquiredTrees();
    void ReleaseUnacquiredTrees();
    // From the active-in mark on.
    void ReleaseActiveInTrees();
    uint32_t AcquiredCount() const;

    // ---- top-level actions ----
    // kNtNoMemory when eight are open (no action is taken). keep also saves
    // the current table and the bits 0x4 / 0x8000000.
    [[nodiscard]] Result BeginTopLevelAction(bool keep, SmsTopLevelAction** action);
    // kNtInvalidTransaction when the action is not open: nothing changes.
    Result CommitTopLevelAction(SmsTopLevelAction* action);
    Result AbortTopLevelAction(SmsTopLevelAction* action);
    // Gives the action back to the pool (clears its bit).
    void ReleaseTopLevelAction(SmsTopLevelAction* action);
    uint32_t TopLevelActionsLent() const;

    // ---- undo records (mark null: all) ----
    // A record of 176 bytes plus the data rounded up to 8, the data at
    // SavedBytes(); the marker when the context makes no undo records (flag
    // 0x20000 or redo mode); null when memory runs out.
    SmsUndoRecord* AllocateUndo(CmsBPlusTable* table, REFS_UNDO_OPERATION operation,
                                uint32_t dataLength, uint32_t dataOffset);
    // Fills the record from the stack (its pages pinned once more) and the
    // source bytes (source + data offset, half the length for operation 33)
    // and makes it the newest record. The marker is ignored.
    void FormatUndoRecord(SmsUndoRecord* record, SmsLookupStack* stack, const void* source);
    // A record that was allocated and not formatted. (Records of
    // operations 18 and 19 hold a reference on their table from their
    // formatting on; it is dropped when the record is freed, after its
    // handler ran: handlers do not drop it.)
    void FreeUndoRecord(SmsUndoRecord* record);
    Result AbortUndoRecords(SmsUndoRecord* mark);
    Result CommitUndoRecords(SmsUndoRecord* mark);
    bool HasUndoRecords() const { return UndoList != nullptr; }
    uint32_t UndoCount() const;

    // ---- reservations ----
    // Clusters reserved inside the current action scope and by the whole
    // transaction.
    void AddReservation(uint64_t clusters) {
        ReservationAmount += clusters;
        ReservedClusters += clusters;
    }

    // ---- other services ----
    // Caches the quick index for the composite (a quick index whose second
    // word is 0 is ignored, as when all slots belong to other composites).
    void StoreQuickIndex(CmsCompositeBase* owner, const SmsQuickIndex* quick);
    const SmsQuickIndex* FindQuickIndex(const CmsCompositeBase* owner) const;
    // Exchanges the director data of two index entries: the entry itself
    // when it is compact, else the part at its data offset, 40 plus its u32
    // at 36 bytes. kNtCorruptTable when either lies outside its entry or the
    // two differ in length: nothing changes.
    Result SwapDirectorData(SmsIndexEntry* a, SmsIndexEntry* b);
    // Cleans every active cursor but keep that enumerates table (all with
    // null); unlinks cursors without a table.
    void CleanActiveCursor(CmsTable* table, CmsTableCursor* keep);
    // Links a cursor into the active list (the table's enumeration).
    void ListActiveCursor(CmsTableCursor* cursor);
    // Drops the transaction's hold on bound trees without unbinding them.
    void ReleaseBoundTreesWithoutUnbinding(SmsBindable* bindable);
    // The volume has no delete queue yet: nothing to do.
    Result ProcessDeleteQueue(SmsCheckpointContext* checkpoint, SmsBindable* bindable,
                              uint32_t mode, bool force);
    // The empty reserve allocation map (kErrNoMemory when memory runs out).
    Result AllocateReserveAllocationMap();
    void ReleaseReserveAllocationMap();
    // Empties the lookup map cached for the stream; remove also frees it
    // and drops the pair.
    void TeardownTransactionLookupCache(CmsStream* stream, bool remove);
    // A block freed at the next reuse (at least 8 bytes, from the context's
    // memory manager).
    void FreeAtReuse(void* block);

    // The checksum blob of one metadata page, with room for
    // kRefs3ScratchBlobEntries entry bytes behind its header.
    SmsChecksumBlob* ScratchBlob() { return reinterpret_cast<SmsChecksumBlob*>(m_scratch.Blob); }
    // The key ranges' scratch: 48 key bytes and the in-use byte.
    uint8_t* KeyRangeScratch() { return m_scratch.KeyRange; }
    uint8_t* ScratchArea() { return m_scratch.Swap; }

    // ---- state other parts of the engine read and set ----
    CmsBPlusTable* AcquiredTrees[kRefs3AcquiredSlots + 1];  // the last slot always null
    CmsBPlusTable* UnacquiredTrees[kRefs3UnacquiredSlots + 1];
    // The transaction's cached page pins: the context's own cache, made by
    // Init (null before).
    CmsPinCache* PinCache = nullptr;
    CmsBPlusTable* ActiveInTrees[kRefs3ActiveInSlots + 1];
    SmsRecentPin RecentPins[kRefs3RecentPinSlots];
    SmsCursorLink ActiveCursors;
    // Clusters the transaction reserved and did not settle; abort takes them
    // off the volume's reserved count.
    uint64_t ReservedClusters = 0;
    SmsQuickIndex QuickIndexes[kRefs3QuickIndexSlots];
    CmsCompositeBase* QuickIndexOwners[kRefs3QuickIndexSlots];
    CmsRowWithBuffer ScratchRow;
    uint64_t ScratchBusy = 0;
    // The dirty range table (one reference held) and the range last marked.
    CmsBPlusTable* DirtyRangeTable = nullptr;
    RANGE DirtyRange{};
    CmsBPlusTable* LastAcquiredTree = nullptr;
    CmsBPlusTable* EnteredTree = nullptr;
    CmsTable* CurrentTable = nullptr;
    CmsRangeMap* ReserveAllocationMap = nullptr;
    SmsContainerPin ContainerPins[kRefs3ContainerPinSlots];
    // A corrupt child's description; a plain block from the context's
    // memory manager, freed after abort.
    SmsTriageContextNonOpaque* Triage = nullptr;
    // Fill marks.
    uint8_t AcquiredBeginCopy = 0;
    uint8_t AcquiredBegin = 0;
    uint8_t ActiveInBegin = 0;
    uint8_t AcquiredEnd = 0;
    uint32_t IntegrityTreeCount = 0;
    // Clusters reserved inside the current top-level action scope.
    uint64_t ReservationAmount = 0;
    SmsLookupCacheEntry LookupCache[kRefs3LookupCacheSlots];
    uint32_t LookupCacheCount = 0;
    uint32_t TopLevelDepth = 0;
    SmsUndoRecord* UndoList = nullptr;
    // The status of the last flush Commit asked for.
    Result LastFlushStatus = 0;

protected:
    uint32_t ExpressionCapacity() const override { return kRefs3CtxExpressions; }
    SmsExpression* ExpressionSlot(uint32_t index) override;

private:
    CmsMatchAllCursor* CursorAt(uint32_t index) {
        return reinterpret_cast<CmsMatchAllCursor*>(m_cursorStore) + index;
    }
    // CommitTx, then what it left: the newest record's table (asked for a
    // tree update) and the undo records themselves.
    Result CommitThroughVolume(CmsTable** tableOut);
    // The volume's count of clusters reserved by operations, or null.
    uint64_t* VolumeReservedCount();
    void EndTopLevelAction(SmsTopLevelAction* action);
    void ReleaseActionTrees(SmsTopLevelAction* action);
    // Unpins the record's pages, frees it and drops a table reference it
    // holds.
    void DestroyRecord(SmsUndoRecord* record);
    void ReleaseSetFrom(CmsBPlusTable** set, uint32_t slots, uint32_t from);
    void DropTree(CmsBPlusTable* table);
    void FreeDeferredBlocks();

    SmsExpression m_moreExpressions[kRefs3CtxExpressions - kRefs3CoreExpressions];
    struct Scratch {
        alignas(8) uint8_t Blob[sizeof(SmsChecksumBlob) + kRefs3ScratchBlobEntries];
        alignas(8) uint8_t KeyRange[kRefs3ScratchKeyRangeBytes];
        alignas(8) uint8_t Swap[kRefs3ScratchSwapBytes];
    } m_scratch;
    void* m_freedBlocks = nullptr;
    CmsRowWithBuffer m_rows[kRefs3PoolSize];
    uint32_t m_rowMap = 0;  // bit i set while row i is lent
    alignas(
        CmsMatchAllCursor) unsigned char m_cursorStore[kRefs3PoolSize * sizeof(CmsMatchAllCursor)];
    uint32_t m_cursorMap = 0;
    SmsLookupStack m_stacks[kRefs3PoolSize];
    uint32_t m_stackMap = 0;
    uint8_t m_actionMap = 0;
    SmsTopLevelAction m_actions[kRefs3TopLevelActions];
};

}  // namespace VOZD
