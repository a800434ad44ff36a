// The ReFS 1.x B+ table: pages, index layout, lookup and enumeration; insert,
// split, delete and merge; undo records, root data, deletion and the delete
// queue; the tree update at checkpoint.
#pragma once

#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_index.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_table.h"

namespace VOZD {

// Table flags of the B+ table (the base's 32-bit word, above the base bits).
inline constexpr uint32_t kRefs1BtNeverDescendant = 0x1;
inline constexpr uint32_t kRefs1BtPooledAllocator = 0x2;  // allocator made in its pooled block
inline constexpr uint32_t kRefs1BtOwnsCache = 0x8;
inline constexpr uint32_t kRefs1BtOwnsBindable = 0x10;
inline constexpr uint32_t kRefs1BtOpened = 0x20;
inline constexpr uint32_t kRefs1BtDeleted = 0x40;
inline constexpr uint32_t kRefs1BtHasObjectRecord = 0x100;
inline constexpr uint32_t kRefs1BtObjectRowRemoved = 0x200;
inline constexpr uint32_t kRefs1BtParentLinks = 0x400;
inline constexpr uint32_t kRefs1BtParentLinkPending = 0x800;
inline constexpr uint32_t kRefs1BtParentLinkInsert = 0x1000;
inline constexpr uint32_t kRefs1BtDeletedChild = 0x2000;
inline constexpr uint32_t kRefs1BtAllocatorTable = 0x4000;   // collapse at once, no TLA splits
inline constexpr uint32_t kRefs1BtVolumeAllocator = 0x8000;  // registered with the checkpoint
inline constexpr uint32_t kRefs1BtPagesToProcess = 0x10000;

// Flags of FindFirstIndexEntry (also handed to the active expression).
inline constexpr uint32_t kRefs1FindWrite = 0x1;
inline constexpr uint32_t kRefs1FindFirst = 0x2;
inline constexpr uint32_t kRefs1FindLast = 0x4;
inline constexpr uint32_t kRefs1FindExact = 0x8;
inline constexpr uint32_t kRefs1FindPinFlag200 = 0x20;

// Level mark of a root page in the page's level field.
inline constexpr uint8_t kRefs1RootLevelMark = 248;

// The tree's cache, kept by the base table: its cached pages by page
// address, and its range map. Freeing it frees the page records left.
struct SmsCacheInfo1 {
    api::IBaseMemoryManager* MemoryManager;
    CmsPageTable1 PageTable;
    api::IBaseMemoryManager* RangeMapMemoryManager;
    CmsRangeMap1 RangeMap;

    explicit SmsCacheInfo1(api::IBaseMemoryManager* mm)
        : MemoryManager(mm), RangeMapMemoryManager(mm), RangeMap(mm) {
        PageTable.Init(mm);
    }
    ~SmsCacheInfo1() { PageTable.DeleteAll(); }
    SmsCacheInfo1(const SmsCacheInfo1&) = delete;
    SmsCacheInfo1& operator=(const SmsCacheInfo1&) = delete;
};

// A child reference as the descent follows it.
struct ChildReferenceView {
    uint64_t Lcn;
    const SmsChecksumBlob* Blob;
};

// Binary search of the stack's node for the core's active expression: the
// found flag; the stack's position and entry (none past the last slot) are
// set. Not found positions on the first greater key or an end entry.
bool BinarySearchIndex(CmsTransactionCore1* core, SmsLookupStack1* stack);

class CmsBPlusTable1 : public CmsTable1 {
public:
    // ==== layout, lookup and enumeration ====
    // Reference count 1; base table = the given one or this; parent = this;
    // definition = the schema's; the container is referenced.
    CmsBPlusTable1(api::IBaseMemoryManager* mm, CmsBPlusTable1* baseTable,
                   CmsContainerBase* container, const SmsSchemaAndProperty1* schema,
                   uint64_t objectId, bool hasObjectRecord, SmsCacheInfo1* cacheInfo,
                   SmsBindable1* bindable);
    ~CmsBPlusTable1() override;

    Result PinDataWithRoot(CmsTrCtx1* ctx, bool forWrite, uint8_t** data, uint32_t* length,
                           SmsLookupStack1* stack, bool flag) override;
    Result IsEmpty(CmsTrCtx1* ctx) override;
    bool IsDescendantOf(const CmsTable1* table) const override;
    Result CreateIndex(CmsTrCtx1* ctx, CmsAllocator* allocator, const SmsBigIdentifier1* identifier,
                       bool open, uint8_t level, const SmsIndexEntry1* firstEntry,
                       bool force) override;
    Result FindInIndex(CmsTrCtx1* ctx, const CmsKey* key, CmsRowWithBuffer* out, uint32_t flags,
                       SmsQuickIndex1* quick) override;
    Result FindLastInIndex(CmsTrCtx1* ctx, CmsRowWithBuffer* out) override;
    Result PinInIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags, CmsRow* row,
                      SmsLookupStack1* stack, SmsQuickIndex1* quick) override;
    Result PinNextInIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags, uint32_t flags2,
                          CmsRow* row, SmsLookupStack1* stack, SmsQuickIndex1* quick) override;
    Result UnpinInIndex(CmsTrCtx1* ctx, SmsLookupStack1* stack, Result cancel) override;
    Result EnumerateWithCursor(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint8_t level) override;
    void EnumerateWithCursorClean(CmsTransactionCore1* core, CmsTableCursor1* cursor) override;
    void InitializeLookupStack(SmsLookupStack1* stack) override;

    // Prepares a table before its first CreateIndex: cache record,
    // bound-set record (identifier copied into it), tree entry, queueing.
    Result InitializeForCreateIndex(CmsTrCtx1* ctx, const SmsBigIdentifier1* identifier);
    // Finds or claims the record with the root id in the bucket of `page`.
    Result CreateIndexRoot(SmsPage1* page, SmsIndexRoot1* first, uint16_t rootId,
                           SmsIndexRoot1** record);
    // The table's record in the root bucket of a pinned root page, checked
    // against the bucket's end; api::kNtFileCorrupt when missing or malformed.
    Result FindRootRecord(SmsPage1* page, SmsIndexRoot1* first, SmsIndexRoot1** record);
    // Registers the table and its ancestors with the transaction. Every
    // public operation calls it first.
    Result EnterTree(CmsTrCtx1* ctx);
    Result LockRoot(CmsTrCtx1* ctx, SmsPage1** page);
    void UnlockRoot(CmsTrCtx1* ctx, SmsPage1* page);
    // 0 when the page's data begins with its own address, else
    // api::kNtChecksumError.
    static Result CheckPage(CmsTrCtx1* ctx, SmsPage1* page);

    // The descent every read and write uses (flags kRefs1Find…): positions
    // the stack at `level` on the key (or the first/last slot); the stack
    // keeps its pages for the caller in every case.
    Result FindFirstIndexEntry(CmsTrCtx1* ctx, const CmsKey* key, SmsLookupStack1* stack,
                               uint32_t flags, uint8_t level, bool* found, SmsQuickIndex1* quick);
    // One step of an enumeration.
    Result FindNextIndexEntry(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t flags,
                              uint8_t level);
    // Releases the stack's old page and page (unpin, or cancel) and clears
    // both.
    static void CleanupLookupStack(CmsTransactionCore1* core, SmsLookupStack1* stack, bool cancel);

    // Quick index and cached pins. No 1.x operation makes a cached pin, so
    // the list stays empty and these find nothing.
    Result LocateBucketViaCachedPins(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsLookupStack1* stack,
                                     SmsQuickIndex1* quick, uint8_t level, bool forWrite,
                                     uint64_t* generation);
    Result AttemptPinFromQuickIndexEntry(CmsTrCtx1* ctx, const CmsKey* key, SmsLookupStack1* stack,
                                         SmsQuickIndex1* quick);
    void AddToCachedPinList(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsLookupStack1* stack,
                            CmsKeyRange1* keyRange, bool keepEntry, uint32_t flag,
                            SmsQuickIndex1* quick);
    void GenerateQuickIndex(CmsTrCtx1* ctx, SmsLookupStack1* stack, SmsIndexEntry1* entry,
                            SmsQuickIndex1* quick);
    bool DoesCachedPinMatchExpression(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsCachedPin1* pin,
                                      uint8_t level);

    // The property of the page tables: 8-byte keys of key rule 1.
    static const SmsPropertyDef1 PageTableProperty;

    CmsBPlusTable1* BaseTable() const { return m_baseTable; }
    CmsBPlusTable1* ParentTable() const { return m_parentTable; }
    void SetParentTable(CmsBPlusTable1* parent) { m_parentTable = parent; }
    CmsAllocator* Allocator() const { return m_allocator; }
    CmsContainerBase* Container() const { return m_container; }
    SmsCacheInfo1* CacheInfo() const { return m_baseTable->m_cacheInfo; }
    SmsBindable1* Bindable() const { return m_bindable; }
    CmsTable1* DirtyRangeTable() const { return m_dirtyRangeTable; }
    uint64_t ObjectId() const { return m_objectId; }
    uint32_t Height() const { return m_height; }
    uint64_t RowCount() const { return m_rowCount; }
    uint64_t PageCount() const { return m_pageCount; }
    uint32_t RootSize() const { return m_rootSize; }
    uint16_t ChildChecksumKind() const { return m_childChecksumKind; }
    uint8_t IntegrityKind() const { return m_integrityKind; }
    bool IntegrityNotEnforced() const { return m_integrityNotEnforced != 0; }
    // Drops the reference the bound set's queue holds on the table, if any
    // (a volume going down without writing the tree).
    void ForgetQueuedTreeUpdate() { ForgetOwnTreeUpdate(); }

protected:
    // Pieces of opening and of the descent.
    Result PlaceFirstEntry(SmsIndexHeader1* node, const SmsIndexEntry1* firstEntry);
    // Takes the table out of its bound set's queue of trees to update, with
    // the reference the queue held (a first open that failed).
    void ForgetOwnTreeUpdate();
    Result SetUpAllocator(CmsTrCtx1* ctx, CmsAllocator* allocator,
                          const SmsBigIdentifier1* identifier, bool open);
    // Pins the root (prepared for writing when write) into the stack, its
    // record found and its node checked; the cached height follows it.
    Result PinRootInto(CmsTrCtx1* ctx, SmsLookupStack1* stack, bool write, uint32_t extraPinFlags);
    // Pins a child page into the stack; its node is checked and must be at
    // expectedLevel.
    Result PinChildInto(CmsTrCtx1* ctx, SmsLookupStack1* stack, const ChildReferenceView& child,
                        bool write, uint32_t extraPinFlags, uint8_t expectedLevel);
    // The first row after (forward) or before the key, at or past it when
    // inclusive (no key: the first or last row), searched from the root with
    // backtracking over emptied nodes; the row's page stays in the stack.
    Result SeekRow(CmsTrCtx1* ctx, const CmsKey* key, bool forward, bool inclusive, uint8_t level,
                   SmsLookupStack1* stack);
    Result SeekInNode(CmsTrCtx1* ctx, SmsLookupStack1* here, const CmsKey* key, bool forward,
                      bool inclusive, uint8_t level, SmsLookupStack1* out, bool* got);
    // The table's key order: search against row (-1, 0, 1) into order.
    Result CompareKeys(CmsTrCtx1* ctx, const CmsKey* search, const CmsKey* row, int32_t* order);

public:
    // ==== end of layout, lookup and enumeration ====

    // ==== insert, split, delete and merge; undo, root data, deletion ====

    // Table interface changes (a pre-allocated row is refused; an existing
    // key answers kNtRowExists and changes nothing).
    Result AddToIndex(CmsTrCtx1* ctx, const CmsRow* row, uint32_t splitPercent, uint32_t zeroTail,
                      SmsQuickIndex1* quickIndex, SmsPreAllocatedRow* preAllocated) override;
    Result DeleteFromIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags) override;
    Result UpdateInIndex(CmsTrCtx1* ctx, const CmsRow* row) override;

    // Deletes the entry positioned by the key at the level (exact at level 0).
    Result DeleteFromIndexInternal(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags,
                                   uint32_t level);

    // Node steps; the stack holds a writable node positioned by a search.
    Result InsertSimple(CmsTrCtx1* ctx, const CmsRow* row, SmsLookupStack1* stack,
                        uint32_t zeroTail, SmsQuickIndex1* quickIndex);
    Result InsertWithBucketSplit(CmsTrCtx1* ctx, const CmsRow* row, uint32_t splitPercent,
                                 SmsLookupStack1* stack, CmsRowWithBuffer* separator,
                                 uint64_t* newPageAddress, uint32_t zeroTail,
                                 SmsQuickIndex1* quickIndex);
    Result PushIndexRoot(CmsTrCtx1* ctx, SmsIndexHeader1* root, SmsLookupStack1* stack,
                         SmsIndexHeader1* newNode, uint64_t newPageAddress);
    void PopIndexRoot(SmsIndexHeader1* root, const SmsIndexHeader1* child);
    Result DeleteIndexEntry(CmsTrCtx1* ctx, SmsLookupStack1* stack, bool forced);
    static void MmsMarkIndexEntryDeleted(SmsIndexHeader1* node, SmsIndexEntry1* entry,
                                         uint32_t position);
    static void UpdateSimple(const CmsRow* row, SmsLookupStack1* stack, bool withKey);

    // Merging half-empty siblings and shrinking the tree.
    Result AttemptSiblingMerge(CmsTrCtx1* ctx, const CmsKey* key, SmsLookupStack1* stack,
                               bool toRight, uint32_t* rootCapacity);
    Result TryToCollapseFromPage(CmsTrCtx1* ctx, SmsPage1* page);
    Result TryToCollapseTree(CmsTrCtx1* ctx);
    bool IsDelayCollapseTree() const;

    // Undo records of this table (and of the allocator, streams, pages and
    // durable tables that change it). AllocateUndo answers the marker
    // kRefs1UndoMarker when the context makes no records, null without
    // memory.
    SmsUndoRecord1* AllocateUndo(CmsTrCtx1* ctx, uint32_t operation, uint32_t length,
                                 uint32_t dataOffset);
    void FormatUndoRecord(CmsTrCtx1* ctx, SmsUndoRecord1* record, SmsLookupStack1* stack,
                          const void* source);
    // Frees a record made by AllocateUndo and not linked (the marker is ignored).
    void FreeUndo(SmsUndoRecord1* record);
    // Rolls back one record of the B+ operations (2 to 10, 12, 15, 16, 17,
    // 19) at abort; the dispatch found the record's place again first.
    Result UndoBPlusOperation(CmsTrCtx1* ctx, SmsUndoRecord1* record);

    // Small changes of a table outside its tree.
    Result UpdateDataWithRoot(CmsTrCtx1* ctx, const void* data, uint32_t length, uint32_t offset);
    Result SetIntegrityInformation(CmsTrCtx1* ctx,
                                   const struct MINSTORE_INTEGRITY_INFORMATION_BUFFER* info);
    Result MsReparentChildTable(CmsTrCtx1* ctx, CmsEmbeddedContainer* container,
                                CmsBPlusTable1* newParent, const CmsKey* key);
    Result DeleteTable(CmsTrCtx1* ctx);

    // The delete queue: clusters freed by a transaction wait in the bound-set
    // owner's range map until the checkpoint that releases them is durable.
    // lastRecord (may be null) lets adjacent ranges share one record.
    Result AddToDeleteQueue(CmsTrCtx1* ctx, const RANGE& range, SmsUndoRecord1** lastRecord);
    // At commit the range stays queued (nothing is discarded: the durable
    // checkpoint still names it); at abort it leaves the map again.
    Result ProcessUndoDeleteQueue(CmsTrCtx1* ctx, SmsDetails1* details, bool commit);
    // The table whose bound-set record holds the delete queue for this table.
    CmsBPlusTable1* DeleteQueueOwner();

    // ==== end of insert, split, delete and merge; undo, root data, deletion ====

    // ==== tree update at checkpoint ====

    // Records that the tree must be written (flags kRefs1Enqueue…): a slot in
    // the bound set's dirty-table chunks, holding a reference, and the
    // queued mark. An allocator table hands the request to its base table.
    Result EnqueueTreeUpdate(CmsTrCtx1* ctx, uint32_t flags);
    // A claimed free slot of the bound set's chunks; null without memory.
    CmsBPlusTable1** AllocateDirtyTableEntry();
    // Joins this table's bound set to the set of the tree the transaction
    // entered; kNtInvalidLockSequence while a set is held (the caller retries).
    Result BindToBoundTrees(CmsTrCtx1* ctx);
    // Settles the table's current bound set before an update.
    Result DrainBoundTrees(CmsTrCtx1* ctx);
    Result DrainTree(CmsTrCtx1* ctx);
    Result DowngradeTreeDrainToShared(CmsTrCtx1* ctx);
    void AddToQueuedBindableList(CmsTrCtx1* ctx);
    void PurgeOneTable(CmsTrCtx1* ctx);

    // Writes every dirty tree of the table's bound set (modes
    // kRefs1Update…). checkpoint null: the volume's current context. Any
    // failure, a page write's among them, is returned; the caller then writes
    // no checkpoint record. wrote (may be null) is set when pages went out.
    Result UpdateBoundTrees(CmsTrCtx1* ctx, SmsCheckpointContext1* checkpoint, uint32_t mode,
                            bool* wrote);
    // The steps of one table that may fail: collapse, freed-range and
    // object-table preparation.
    Result FailableTreeUpdate(CmsTrCtx1* ctx, CmsRangeMap1* released, bool* releasedAny);
    Result PrepareBoundSetUpdate(CmsTrCtx1* ctx, SmsDirtyTableEntries1* chunks, uint32_t mode,
                                 SmsWritePlan1* plan);
    Result PrepareTreeUpdate(CmsTrCtx1* ctx, uint32_t mode, SmsWritePlan1* plan);
    Result PreparePageForWriting(CmsTrCtx1* ctx, SmsWritePlan1* plan, SmsPage1* page, uint32_t mode,
                                 uint32_t level);
    Result PreparePageForDiscard(CmsTransactionCore1* core, SmsPage1* page, bool free);
    Result ChecksumWritePlan(CmsTrCtx1* ctx, SmsWritePlan1* plan, CmsBPlusTable1* allocatorTable);
    Result UpdateObjectTable(CmsTrCtx1* ctx);
    void PostRunTableTreeUpdate(CmsTrCtx1* ctx);
    void CleanupAfterTreeUpdate();

    // Caching switches and the release of cached pins.
    Result EmptyDirtyRangeTable(CmsTrCtx1* ctx);
    Result MsInitializeTableCaching(CmsTrCtx1* ctx, bool open);
    void DiscardAllPages(CmsTrCtx1* ctx);
    void UninitializeCaching();
    void ReleaseCachedPinList(CmsTransactionCore1* core);
    // A volume going down without writing its trees (a failed update left
    // them queued and bound): every table queued in this table's bound-set
    // record loses its slot and the slot's reference, and the set the
    // record is bound into is dissolved with the binding references.
    void AbandonTreeUpdate();

    // The tree-update marks.
    bool IsQueued() const { return m_queuedMark != 0; }
    bool HasDirtyTableEntry() const { return m_dirtyTableEntry != 0; }
    // The marks are fields of the layout region (m_queuedMark, m_dirtyTableEntry).
    void ClearTreeUpdateMarks() {
        m_queuedMark = 0;
        m_dirtyTableEntry = 0;
    }
    // The top table: base tables, then parents, followed to their ends.
    CmsBPlusTable1* TopTable();
    // The bound-set record of the top table (null before the first open).
    SmsBindable1* TopBindable();

    // ==== end of tree update at checkpoint ====

    // ==== streams ====

    // Opens or creates the stream kept in this table's row with the key
    // (flags kRefs1StreamCreate…); ownerId goes to the run table unchanged.
    // The stream comes with one reference. kNtInvalidParameter without a
    // container or a stream schema; kErrNoMemory.
    Result MsCreateStream(CmsStream1** out, CmsTrCtx1* ctx, const CmsKey* key, uint64_t ownerId,
                          uint32_t flags, uint8_t checksumKind);
    // The container through which a run table finds its root in this
    // table's row (one reference, or null when memory is short).
    CmsEmbeddedContainer* CreateStreamContainer(CmsTrCtx1* ctx, const CmsKey* key,
                                                const SmsSchemaAndProperty1* property,
                                                bool rowExists, bool isNew);
    // The checksum kind of a stream's run table (0 none, 1, 2).
    uint8_t StreamChecksumKind() const { return m_streamChecksumKind; }
    void SetStreamChecksumKind(uint8_t kind) { m_streamChecksumKind = kind; }

    // ==== end of streams ====

protected:
    // ==== fields: layout, lookup and enumeration ====
    // In the order of the table's record; the other regions use them too.
    CmsBPlusTable1* m_baseTable;   // shares tree and cache (this for an ordinary table)
    CmsAllocator* m_allocator;     // referenced
    CmsTable1* m_dirtyRangeTable;  // referenced; emptied at every tree update
    SmsCacheInfo1* m_cacheInfo;    // kept by the base table; owned with kRefs1BtOwnsCache
    uint64_t m_objectId;
    uint32_t m_height;    // the root node's level
    uint64_t m_rowCount;  // copies of the root record's counters
    uint64_t m_pageCount;
    CmsBPlusTable1* m_parentTable;  // whose row holds the root (this for a top table)
    uint64_t m_queuedMark;          // tree-update marks
    uint64_t m_dirtyTableEntry;
    uint32_t m_rootSize;  // root record plus root node
    uint16_t m_childChecksumKind;
    uint8_t m_integrityKind;
    uint8_t m_integrityNotEnforced;
    SmsBindable1* m_bindable;       // owned with kRefs1BtOwnsBindable
    CmsCachedPin1* m_cachedPins;    // list head; stays empty in 1.x
    CmsContainerBase* m_container;  // referenced
    // ==== end of fields: layout, lookup and enumeration ====

    // ==== fields: insert, split, delete and merge; undo, root data, deletion ====

    // ==== end of fields: insert, split, delete and merge; undo, root data, deletion ====

    // ==== fields: tree update at checkpoint ====

    // ==== end of fields: tree update at checkpoint ====

    // ==== fields: streams ====

    uint8_t m_streamChecksumKind = 0;

    // ==== end of fields: streams ====
};

}  // namespace VOZD
