// The ReFS 3.x B+ table: object, caching and bound trees; buckets, lookup
// and enumeration; insert, split, update, delete and merge; creation,
// deletion, object records and dirty ranges.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_deletequeue.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_writeplan.h"

namespace VOZD {

// Table flags of a B+ table (the table's 32-bit word).
inline constexpr uint32_t kRefs3BtNeverDescendant = 0x1;
inline constexpr uint32_t kRefs3BtProduced = 0x2;
inline constexpr uint32_t kRefs3BtOwnsCacheInfo = 0x4;
inline constexpr uint32_t kRefs3BtOwnsBindable = 0x8;
inline constexpr uint32_t kRefs3BtPageTableReady = 0x10;
inline constexpr uint32_t kRefs3BtOpened = 0x20;
inline constexpr uint32_t kRefs3BtObjectTracked = 0x100;
inline constexpr uint32_t kRefs3BtKeepRootTypes = 0x20000;
inline constexpr uint32_t kRefs3BtBindOnlyWhenAllowed = 0x40000;
inline constexpr uint32_t kRefs3BtIntegrity = 0x100000;
inline constexpr uint32_t kRefs3BtRealClusters = 0x8000000;
inline constexpr uint32_t kRefs3BtFailedCopy = 0x20000000;

// Flags of FindFirstIndexEntry.
inline constexpr uint32_t kRefs3FindWrite = 0x1;
inline constexpr uint32_t kRefs3FindFirst = 0x2;
inline constexpr uint32_t kRefs3FindLast = 0x4;
inline constexpr uint32_t kRefs3FindExact = 0x8;
inline constexpr uint32_t kRefs3FindNoRestart = 0x10;
inline constexpr uint32_t kRefs3FindPin200 = 0x20;
inline constexpr uint32_t kRefs3FindNoPinCache = 0x40;
inline constexpr uint32_t kRefs3FindQuickNext = 0x400;
inline constexpr uint32_t kRefs3FindQuickPrevious = 0x800;
inline constexpr uint32_t kRefs3FindQuickNotFound = 0x1000;

// How often a descent starts again after the tree changed under it before
// it gives up with api::kNtCorruptTable.
inline constexpr uint32_t kRefs3MaxDescentRestarts = 64;

// Binary search of the stack's bucket for the active expression of the
// transaction: whether the key was found; the slot index (where the key
// would be inserted when not found) and the entry are left in the stack.
bool BinarySearchIndex(CmsTransactionCore* core, SmsLookupStack* stack);

class CmsBPlusTable : public CmsTable {
public:
    // ==== object, caching, bound trees; buckets, lookup and enumeration ====
    // One reference; memory from the composite's manager; master = the given
    // table or this; bound parent = this; the composite is referenced; a
    // given bound set gets the table as its owner and first table.
    // `trackedByObjectTable` sets kRefs3BtObjectTracked; `unused` is not kept.
    CmsBPlusTable(CmsBPlusTable* master, CmsCompositeBase* composite,
                  const SmsSchemaAndProperty* schema, bool trackedByObjectTable, uint16_t unused,
                  SmsCacheInfo* cacheInfo, SmsBindable* bindable);
    ~CmsBPlusTable() override;

    // Creates the root bucket on disk, or (open) reads and checks it; with
    // `rebuild` writes the root of an existing table again at `level` with
    // `initialEntry` (the root push). A table already created answers 0.
    Result CreateIndex(CmsTrCtx* ctx, CmsAllocatorBase* allocator,
                       const SmsBigIdentifier* identifier, bool open, uint8_t level,
                       SmsIndexEntry* initialEntry, bool rebuild, const CmsData* rootData) override;
    // Caches, bound set, identifier record and a queued tree update.
    Result InitializeForCreateIndex(CmsTrCtx* ctx, const SmsBigIdentifier* identifier,
                                    uint64_t value, const CmsData* rootData);
    // Finds or appends the root with `rootId` in the root bucket that starts
    // with `first` on `page`; api::kNtFileCorrupt without room.
    Result CreateIndexRoot(SmsPage* page, SmsIndexRoot* first, uint16_t rootId,
                           SmsIndexRoot** root);
    // CreateIndex (open or create) inside a top-level action.
    Result MsInitializeTableCaching(CmsTrCtx* ctx, bool open);

    Result UninitializeCaching(CmsBPlusTable* table) override;
    void DiscardAllPages(CmsTrCtx* ctx);
    void ReleaseCachedPinList(CmsTransactionCore* core, CmsBPlusTable* table, bool doomAll,
                              uint32_t value);

    bool IsDescendantOf(const CmsTable* table) const override;
    CmsCompositeBase* GetComposite() override { return m_composite; }

    // Joins the table's tree (master and bound parents) to the transaction.
    Result EnterTree(CmsTrCtx* ctx) override;
    // Joins the table's bound set to the transaction's.
    Result BindToBoundTrees(CmsTrCtx* ctx);
    // Lookups.
    Result PinDataWithRoot(CmsTrCtx* ctx, bool write, void** data, uint32_t* length,
                           SmsLookupStack* stack, bool option) override;
    Result IsEmpty(CmsTrCtx* ctx) override;
    Result FindInIndex(CmsTrCtx* ctx, const CmsKey* key, CmsRowWithBuffer* out, uint32_t flags,
                       SmsQuickIndex* quick) override;
    Result FindLastInIndex(CmsTrCtx* ctx, CmsRowWithBuffer* out) override;
    Result PinInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, CmsRow* row,
                      SmsLookupStack* stack, SmsQuickIndex* quick) override;
    Result PinNextInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, uint32_t unused,
                          CmsRow* row, SmsLookupStack* stack, SmsQuickIndex* quick) override;
    Result EnumerateWithCursor(CmsTrCtx* ctx, CmsTableCursor* cursor, int8_t level) override;
    void EnumerateWithCursorClean(CmsTransactionCore* core, CmsTableCursor* cursor) override;
    void InitializeLookupStack(SmsLookupStack* stack);

    // The descent (flags kRefs3Find…): positions the stack at `level` on the
    // first entry whose key is at least the key (or the first/last slot).
    // The stack keeps its pages for the caller on success; on failure it
    // holds none. Restarts after a tree change are bounded
    // (kRefs3MaxDescentRestarts), then api::kNtCorruptTable.
    Result FindFirstIndexEntry(CmsTrCtx* ctx, const CmsKey* key, SmsLookupStack* stack,
                               uint32_t flags, int8_t level, bool* found, SmsQuickIndex* quick,
                               SmsView* view);
    // One step of a cursor in its direction; a step that does not move past
    // the current key (buckets out of order) answers api::kNtCorruptTable.
    Result FindNextIndexEntry(CmsTrCtx* ctx, CmsTableCursor* cursor, uint32_t flags, int8_t level);
    // The row at *slot of the stack's bucket; the slot advances.
    // api::kNtNoMoreMatches past the last slot.
    static Result BucketIterator(SmsLookupStack* stack, CmsRow* row, uint32_t* slot);

    // The page check every page of the table passes when read.
    Result CheckPage(CmsTrCtx* ctx, SmsPage* page);
    // The check of one entry of a bucket (compact leaves by the schema).
    Result MsCheckIndexEntry(const SmsIndexHeader* header, const SmsIndexEntry* entry) const;

    // Short cuts of reads: a remembered entry on a leaf a valid cached pin
    // still holds (flags kRefs3FindQuick… take the next or previous slot, or
    // report not found), and a leaf whose cached pin's key range holds the
    // active expression. kNtUnsuccessful when not usable: the descent runs.
    // Writes never take them.
    Result AttemptPinFromQuickIndexEntry(CmsTrCtx* ctx, SmsLookupStack* stack, SmsQuickIndex* quick,
                                         uint32_t flags, bool* found);
    Result LocateBucketViaCachedPins(CmsTrCtx* ctx, SmsView* view, SmsLookupStack* stack,
                                     SmsQuickIndex* quick, int8_t level, bool write,
                                     uint32_t* generation, uint8_t* foundLevel,
                                     CmsKeyRange* keyRange, SmsPage** page);
    // The entry and the id of the cached pin of the stack's page (the
    // transaction's cache first, then the master's; 0 when none): the pin.
    CmsCachedPin* GenerateQuickIndex(CmsTrCtx* ctx, SmsLookupStack* stack, SmsIndexEntry* entry,
                                     SmsQuickIndex* quick);
    // The pin is this table's, at the level (a root marker while the root is
    // a leaf), and its key range holds the active expression.
    bool DoesCachedPinMatchExpression(CmsTrCtx* ctx, CmsCachedPin* pin, uint8_t level);

    // The view every pin of this table goes through.
    void FillView(CmsTrCtx* ctx, SmsView* view, uint8_t level) const;

    CmsBPlusTable* Master() const { return m_master; }
    CmsBPlusTable* BoundParent() const { return m_boundParent; }
    void SetBoundParent(CmsBPlusTable* parent) { m_boundParent = parent; }
    // The top table of the bound set: master links, then bound-parent links.
    CmsBPlusTable* TopTable();
    CmsAllocatorBase* Allocator() const { return m_allocator; }
    SmsCacheInfo* CacheInfo() const { return m_master->m_cacheInfo; }
    SmsBindable* Bindable() const { return m_bindable; }
    CmsAvlTable* DirtyRangeTable() const { return m_dirtyRangeTable; }
    CmsContainerRangeMap* ContainerRangeMap() const { return m_containerRangeMap; }
    uint64_t RootCounter1() const { return m_rootCounter1; }
    uint64_t RootCounter2() const { return m_rootCounter2; }
    uint32_t GeometryGeneration() const { return m_geometryGeneration; }
    uint32_t ViewGeneration() const { return m_viewGeneration; }
    uint8_t PageChecksumType() const { return m_pageChecksumType; }
    uint8_t StreamChecksumType() const { return m_streamChecksumType; }
    void SetStreamChecksumType(uint8_t type) { m_streamChecksumType = type; }
    uint8_t RootLevel() const { return m_rootLevel; }
    uint16_t BucketSize() const { return m_bucketSize; }
    uint64_t TreeUpdateMarker() const { return m_treeUpdateMarker; }
    void SetTreeUpdateMarker(uint64_t marker) { m_treeUpdateMarker = marker; }

    // Streams kept in a row of this table (bodies in refs3_stream.cpp).
    // flags kRefs3StreamCreate (a new stream) and kRefs3StreamRowExists
    // (handed to the composite); the stream holds its own references.
    Result MsCreateStream(CmsStream** out, CmsTrCtx* ctx, const CmsKey* key,
                          const uint64_t& objectId, uint32_t flags, uint8_t checksumKind);
    // A composite for a stream's extent table in the row `key` (one
    // reference); null when memory runs out.
    CmsEmbeddedComposite* CreateStreamComposite(CmsTrCtx* ctx, const CmsKey* key,
                                                const SmsSchemaAndProperty* schema, bool rowExists,
                                                bool create);

protected:
    // Pins the root into the stack (prepared for writing when `write`), its
    // root found and its bucket checked; the kept root level follows it.
    Result PinRootInto(CmsTrCtx* ctx, SmsView* view, SmsLookupStack* stack, bool write,
                       uint32_t pinFlags);
    // Pins the child named by the stack's entry into the stack, in place of
    // the parent; on failure the stack holds nothing.
    Result PinChildInto(CmsTrCtx* ctx, SmsView* view, SmsLookupStack* stack, bool write,
                        uint32_t pinFlags, uint8_t expectedLevel);
    // Releases both pages the stack holds and clears them.
    void UnpinStack(CmsTransactionCore* core, SmsLookupStack* stack);
    // The bucket of a cached leaf page when the page is still current in
    // the view and checks out; null otherwise.
    SmsIndexHeader* CachedLeafHeader(SmsPage* page, const SmsView* view) const;
    // The step itself: the next slot of the bucket held, else a search by
    // the current key.
    Result StepCursor(CmsTrCtx* ctx, CmsTableCursor* cursor, uint32_t flags, int8_t level);
    // The descent once, without restarts.
    Result DescendOnce(CmsTrCtx* ctx, const CmsKey* key, SmsLookupStack* stack, uint32_t flags,
                       int8_t level, bool* found, SmsQuickIndex* quick, SmsView* view);
    // The first entry after (forward) or before the key at `level`, or at
    // it too when `inclusive` (no key: the first or last entry), searched
    // from the root with backtracking over empty buckets. The entry's
    // bucket stays pinned in the stack; api::kNtNoMoreMatches when none.
    Result SeekEntry(CmsTrCtx* ctx, const CmsKey* key, bool forward, bool inclusive, int8_t level,
                     uint32_t flags, SmsLookupStack* stack);
    Result SeekInBucket(CmsTrCtx* ctx, SmsView* view, SmsLookupStack* here, const CmsKey* key,
                        bool forward, bool inclusive, int8_t level, uint32_t flags,
                        SmsLookupStack* out, bool* got);
    // The first entry of the stack's bucket that is not deleted, moving
    // from the stack's slot in the direction; false when none.
    static bool SkipDeleted(SmsLookupStack* stack, bool forward);
    // Copies the first root into a bucket's entry area (the root push).
    Result PlaceInitialEntry(SmsIndexHeader* header, const SmsIndexEntry* entry);
    // The allocator a new table takes (schema flags, then the given one,
    // then the volume's medium allocator).
    Result ChooseAllocator(CmsAllocatorBase* given);

public:
    // ==== end of object, caching, bound trees; buckets, lookup and enumeration ====

    // ==== insert, split, update, delete, merge; creation, deletion, object records, dirty ranges
    // ====

    // Row changes. Every step records its undo record first; steps that
    // touch several pages run inside a top-level action.

    // Inserts a row (split percentage: how far a split fills the lower half;
    // zeroTail: trailing data bytes stored as zeros; search flags 0x2, 0x4,
    // 0x8 pick the quick-index searches). An existing key answers
    // kNtRowExists and changes nothing; a pre-allocated row is refused
    // (kNtInvalidParameter); a row larger than the schema's maximum piece +
    // 16 answers kNtFileTooLarge. On range tables a range that runs into
    // the next key answers kNtRangeNotFound with the first free key in
    // *limit.
    Result AddToIndex(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent, uint32_t zeroTail,
                      SmsQuickIndex* quick, SmsPreAllocatedRow* preAllocated, uint64_t* limit,
                      uint32_t searchFlags) override;
    // Same length: rewritten in place; another length: deleted and inserted.
    Result UpdateInIndex(CmsTrCtx* ctx, const CmsRow* row) override;
    // DeleteFromIndexInternal with flags | 0x8 at no level.
    Result DeleteFromIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags) override;
    // Flag 0x8: exact match; 0x80: delayed collapse. level < 0: level 0 and a
    // missing key is kNtNotFound; a given level deletes what the search found.
    Result DeleteFromIndexInternal(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, int32_t level);
    // Writes bytes into the data kept with the root; a write may end exactly
    // at the root data size.
    Result UpdateDataWithRoot(CmsTrCtx* ctx, const void* data, uint32_t length,
                              uint32_t offset) override;

    // Bucket steps; the stack holds a writable bucket positioned by a search.
    // Stores a row that fits at the stack's slot (compacting first when the
    // gap is short).
    Result InsertSimple(CmsTrCtx* ctx, const CmsRow* row, SmsLookupStack* stack, uint32_t zeroTail,
                        SmsQuickIndex* quick);
    // Splits the stack's full bucket and stores the row in its half; the
    // director row to hand up and the new location of the upper page
    // (written into the parent's existing director entry) come out.
    Result InsertWithBucketSplit(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent,
                                 SmsLookupStack* stack, CmsRowWithBuffer* director,
                                 struct SmsDirectorData* directorData, uint32_t zeroTail,
                                 SmsQuickIndex* quick);
    // Pushes the full root's entries into a new child: the root becomes a
    // one-entry inner bucket one level higher. Given a child header and
    // tuple (the roll-back of a collapse), the entries go there instead.
    Result PushIndexRoot(CmsTrCtx* ctx, SmsIndexHeader* root, SmsLookupStack* stack,
                         SmsIndexHeader* newChild, const LcnTuple* childTuple);
    // Overwrites the entry at the stack's slot: its key bytes too when asked,
    // then the row's data at dataOffset within the entry's data.
    static void UpdateSimple(const CmsRow* row, SmsLookupStack* stack, bool withKey,
                             uint32_t dataOffset);
    // Removes the entry at the stack's slot (undo 2, 3 or 33).
    Result DeleteIndexEntry(CmsTrCtx* ctx, SmsLookupStack* stack, bool forced);

    // Merging under-filled siblings and shrinking the tree. The leaf that
    // holds the key merges with its left (direction 0) or right (1)
    // neighbour under the same parent; the stack is not used. kNtNoSibling
    // without one; kNtBufferTooSmall when the two do not merge.
    Result AttemptSiblingMerge(CmsTrCtx* ctx, const CmsKey* key, SmsLookupStack* stack,
                               uint32_t direction, uint32_t* rootCapacity);
    Result TryToCollapseFromPage(CmsTrCtx* ctx, SmsPage* page);
    // Works off the delayed-process list; true when a collapse was tried.
    bool TryToCollapseTree(CmsTrCtx* ctx);
    bool IsDelayCollapseTree() const;
    // Key hints of a range bucket after a split ('l' lower half, 'r' upper).
    static void UpdateBucketRangeSplit(SmsIndexHeader* header, const CmsKey* separator, char side);

    // Replaces the range row at the row's key by up to three pieces (length
    // 0: absent); a missing key succeeds without change. The largest piece
    // rewrites the row in place when the bucket holds the others.
    Result SliceRangeRow(CmsTrCtx* ctx, const CmsRow* row, CmsRowWithBuffer* pieces,
                         uint64_t* limit, SmsQuickIndex* quick);
    bool CanSliceBeFastPathed(SmsLookupStack* stack, const CmsRow* row, CmsRowWithBuffer* pieces,
                              uint32_t* reusedPiece, uint32_t* otherPieces, uint32_t* slotOffsets);
    Result AddUndoForSliceFastPath(CmsTrCtx* ctx, SmsLookupStack* stack, CmsRowWithBuffer* pieces,
                                   SmsUndoRecord** entries);
    Result SliceInPlace(CmsTrCtx* ctx, SmsLookupStack* stack, CmsRowWithBuffer* pieces,
                        uint32_t reused);
    // Slots `slot` and `slot` + 1 of the stack's bucket become the one row;
    // no undo record.
    Result MergeRowsInBucketNoAbort(CmsTrCtx* ctx, SmsLookupStack* stack, uint32_t slot,
                                    const CmsRow* row, uint32_t zeroTail, SmsQuickIndex* quick);

    // Rolls back one undo record of the row changes above (the dispatch's
    // entry for operations 2 to 10, 12, 15, 25, 26, 33, 34 and the table
    // operations 17, 20, 21, 24, 29; 18 is the embedded composite's).
    Result UndoBPlusOperation(CmsTrCtx* ctx, SmsUndoRecord* record);

    // Table-wide operations.
    // Marks the table deleted and frees its pages into the processed delete
    // queue. Pages that cannot be read are logged and the volume marked as
    // needing a check; the delete goes on.
    Result DeleteTable(CmsTrCtx* ctx);
    Result FreeTableBuckets(CmsTrCtx* ctx);
    // `clusters`: the page's size when it is not a metadata page (a root
    // page of one cluster); 0 for the volume's page size.
    Result FreeTableBuckets_hlp(CmsTrCtx* ctx, SmsView* view, const LcnTuple& tuple,
                                const SmsChecksumBlob* blob, uint32_t clusters = 0);
    Result ForEachTablePageInPageTable(CmsTrCtx* ctx);
    // The deleted table's record leaves the object table.
    Result DeleteObjectRecord(CmsTrCtx* ctx);
    Result AddToProcessedDeleteQueue(CmsTrCtx* ctx, const RANGE& range, bool counted,
                                     const uint8_t* checksums, uint32_t checksumLength,
                                     uint32_t checksumOffset);
    void ProcessUndoProcessedDeleteQueue(CmsTrCtx* ctx, const void* payload, bool commit);

    void GetIntegrityInformation(struct MINSTORE_INTEGRITY_INFORMATION_BUFFER* info) const;
    Result SetIntegrityInformation(CmsTrCtx* ctx,
                                   const struct MINSTORE_INTEGRITY_INFORMATION_BUFFER* info);
    // Moves an embedded table under another parent (kNtNotSupported for a
    // top-level table or parents of different kinds).
    Result Reparent(CmsTrCtx* ctx, CmsBPlusTable* newParent, const CmsKey* key);
    // After a committed move under another tree: this table's pages, its
    // place in the tree-update queue and its master reference go to
    // `master` (the top table of the tree whose row now holds it), so that
    // tree writes it from now on. Its cached pins are let go. Nothing when
    // the master is already that table or either has no page cache.
    void MoveToMaster(CmsTrCtx* ctx, CmsBPlusTable* master);
    Result SetParentObjectId(CmsTrCtx* ctx, const SmsBigIdentifier* id, uint32_t mode);
    Result SetObjectRecordPayload(CmsTrCtx* ctx, const CmsData* payload);
    Result MsUpdateObjectRecordPayload(CmsTrCtx* ctx, const uint64_t* value);

    // The dirty range table: regions of 512 units, one dirty bit a unit.
    Result InitializeDirtyRangeTable(CmsTrCtx* ctx);
    Result CreateDirtyLockRegion(CmsTrCtx* ctx, const RANGE& range, SmsQuickIndex* quick);
    // Marks (dirty) or clears the range's units; the range is consumed.
    Result SetRangeDirty(CmsTrCtx* ctx, RANGE* range, bool dirty, SmsQuickIndex* quick);
    Result ReturnFirstCleanRange(CmsTrCtx* ctx, RANGE* range, RANGE* clean, bool* found,
                                 SmsQuickIndex* quick);
    // Deletes every row of the dirty range table.
    Result EmptyDirtyRangeTable(CmsTrCtx* ctx);

    void OptimizeBPlusTableContents(CmsTrCtx* ctx);
    // Merges the runs of this run table's listed dirty leaves. Without a
    // plan the whole list is emptied; the tree update passes its plan
    // (verb 6 decides) and takes only this table's entries off the list, so
    // that the other run tables sharing the master's list get their turn.
    void OptimizeTablePages(CmsTrCtx* ctx, const SmsWritePlan* plan, SmsPage* first,
                            uint32_t count);
    // Merges the runs of the leaf that the key leads to.
    Result OptimizeRunPageAt(CmsTrCtx* ctx, const CmsKey& key);
    // Writes a page's new child reference (row data: tuple, blob, checksums)
    // into its parent's director entry.
    void UpdateParentDirectorRow(CmsTrCtx* ctx, SmsPage* page, uint8_t level, const CmsRow* row);
    void UpdateGeometryGeneration();

    // Counters and state kept with the row changes.
    uint64_t RowCount() const { return m_rowCount; }
    uint32_t PageCount() const { return m_pageCount; }
    uint32_t StateFlags() const { return m_stateFlags; }
    void SetStateFlags(uint32_t bits) { m_stateFlags |= bits; }
    void ClearStateFlags(uint32_t bits) { m_stateFlags &= ~bits; }
    // The delayed-process list (kept by the master table).
    uint32_t DelayedPageCount() const;
    // Entry i while the page table still holds it, with a pin the caller
    // drops (Unpin with kRefs3UnpinDrop | kRefs3UnpinBypassSlots); null
    // otherwise.
    SmsPage* DelayedPage(uint32_t i) const;
    // Puts the page on the master's delayed-process list once, with a key
    // that leads to it; kErrNoMemory when the list cannot grow.
    Result AddToDelayedProcessList(CmsTrCtx* ctx, SmsPage* page, const CmsKey* key);
    // Takes every page off the list, releasing their pins.
    void ClearDelayedProcessList(CmsTransactionCore* core);
    // Takes the entries whose pages were replaced off the list.
    void DropReplacedDelayedPages();

protected:
    // Pieces of the row changes.
    bool RowIsCompactIn(const SmsIndexHeader* header) const;
    static void AdjustKeyHintsForInsert(SmsIndexHeader* header, uint32_t slot, const CmsKey& key);
    static void SwitchKeyHintsOff(SmsIndexHeader* header);
    // A clean stack searched for the key at the level (writing), its pages
    // kept for the caller.
    Result SearchForWrite(CmsTrCtx* ctx, const CmsKey* key, SmsLookupStack* stack, uint32_t flags,
                          int8_t level, bool* found, SmsQuickIndex* quick);
    // The undo record of one entry change, formatted on the stack's bucket
    // with `source` as its saved bytes.
    Result RecordEntryUndo(CmsTrCtx* ctx, uint32_t operation, SmsLookupStack* stack,
                           const void* source, uint32_t length);
    // The child reference of a director row: the tuple and an empty blob of
    // the table's page checksum family.
    Result MakeDirectorData(CmsRowWithBuffer* director, const LcnTuple& tuple);
    Result SetDirectorKey(CmsRowWithBuffer* director, const CmsKey& key);
    // Bytes of checksums a child reference holds for one child page, and a
    // reference to the tuple with its blob made and its checksums zero.
    uint32_t ChildChecksumLength() const;
    void InitChildReference(LcnWithChecksum* reference, const LcnTuple& tuple, uint32_t room) const;
    bool SeparatesKeys(CmsTrCtx* ctx, const CmsKey& left, const CmsKey& director,
                       const CmsKey& right);
    // The separator a split hands up (inner: the key of item g; leaf: the
    // key rule's director key between items g and g + 1).
    Result MakeSeparator(CmsTrCtx* ctx, SmsIndexHeader* header, uint32_t e, const CmsRow* row,
                         uint32_t g, CmsRowWithBuffer* director);
    // A new child page for a split or root push, formatted empty.
    Result NewChildPage(CmsTrCtx* ctx, uint8_t level, uint8_t bucketFlags, uint32_t keyHintBase,
                        SmsPage** page, SmsIndexHeader** header);
    Result GrowRangeDirectors(CmsTrCtx* ctx, const CmsRow* row, SmsLookupStack* stack,
                              uint64_t* limit);
    // The volume's log (null without a volume).
    api::IBaseLog* LogOfTable() const;
    // The largest entry plus slot a row may need: a quarter of a child
    // bucket, so that every split makes room.
    uint32_t MaxEntryBytes() const;
    // Bytes of a child page (the volume's metadata page).
    uint32_t ChildPageBytes() const;
    Result ReinsertSavedEntry(CmsTrCtx* ctx, SmsLookupStack* stack, const SmsIndexEntry* saved,
                              uint32_t slot);
    // The roll-back of the table-wide operations' records.
    Result UndoTableOperation(CmsTrCtx* ctx, SmsUndoRecord* record);
    Result FreeSubtree(CmsTrCtx* ctx, SmsView* view, SmsIndexHeader* header, uint8_t level);
    Result PinOwnRootForWrite(CmsTrCtx* ctx, SmsLookupStack* stack, SmsIndexRoot** root);
    Result ReserveObjectUpdates(CmsTrCtx* ctx);
    Result StorePayload(CmsTrCtx* ctx, const uint8_t* bytes, uint32_t length);
    Result PinDirtyRegion(CmsTrCtx* ctx, uint64_t unit, bool create,
                          struct SmsDirtyRegion** region);
    // The collapse along the path of a key: empty buckets removed, a
    // mostly free leaf merged with a sibling, a one-entry root pulled down.
    Result CollapseAlong(CmsTrCtx* ctx, const CmsKey* key);
    Result RemoveEmptyBucket(CmsTrCtx* ctx, const CmsKey* key, int8_t level, bool* removed);
    // direction 0: with the left sibling, 1: the right one (kNtNoSibling
    // when there is none under the same parent).
    Result MergeWithSibling(CmsTrCtx* ctx, const CmsKey* key, int8_t level, uint32_t direction,
                            bool* merged);
    Result CollapseRoot(CmsTrCtx* ctx, const CmsKey* key, bool* collapsed);
    Result AddToIndexLoop(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent,
                          uint32_t zeroTail, SmsQuickIndex* quick, SmsLookupStack* stack);

public:
    // ==== end of insert, split, update, delete, merge; creation, deletion, object records, dirty
    // ranges ====

    // ==== tree update at checkpoint ====
    // Queues the table (and its bound-set root and master) for the next tree
    // update. Flags kRefs3Enqueue…: durable mark, force (a table never
    // queued on its own), tolerate no memory.
    Result EnqueueTreeUpdate(CmsTrCtx* ctx, uint32_t flags);
    // Puts the bound set of a top table that is its own bound-set root (and
    // not kept for the checkpoint) on the volume's queued list, where the
    // lazy write, the flush and the checkpoint find it; nothing when it is
    // there already or the volume takes no writes. api::kErrNoMemory when
    // the list cannot grow.
    Result AddToQueuedBindableList(CmsTrCtx* ctx);
    // The tree update of the table's bound set (UpdateBoundTrees without a
    // token); `value` (may be null) is cleared.
    Result UpdateTree(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint, uint32_t updateFlags,
                      uint64_t* value, bool* written) override;
    // Checkpoint form: enters the tree and commits; kNtVolumeDismounted when
    // the volume's metadata writes have failed.
    Result UpdateTreeForDurabilityOnly(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint,
                                       uint64_t value, uint64_t* out, bool* written, bool* entered);
    // Virtual form: answers 0xFFFFFFFF and does nothing.
    Result UpdateTreeForDurabilityOnly(CmsTrCtx* ctx, uint32_t value, bool* out) override;

    // Writes every queued table of the bound set: the pages changed since the
    // last update go to the clusters they were copied to, each parent's child
    // reference takes its child's tuple and checksums (leaves first), the
    // root's reference its page's, the device is flushed, and the clusters of
    // the replaced pages join the owner's delete queue. A checkpoint context
    // makes it the checkpoint pass: the previous generation of the delete
    // queues goes to the allocators. Nothing is written on a failure before
    // the writes; a page write failure keeps the tables queued and the old
    // tree as it was on disk. A nonzero token must be the one the
    // checkpoint hands out (kNtUnsuccessful otherwise, nothing done).
    Result UpdateBoundTrees(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint, uint32_t updateFlags,
                            bool* written, bool* moreNeeded, uint64_t token);
    // Walks the chain of merged bound sets to the current one (bounded:
    // kNtCorruptTable on a chain that does not end).
    Result DrainBoundTrees(CmsTrCtx* ctx);
    // Whether a verb of the tree update applies to the table (0 write, 1
    // checksum, 2 object-table row, 4 collapse, 5 pre-free at a checkpoint,
    // 6 optimize, 7 unused, 8 free pages of deleted tables).
    bool ShouldVerbTable(const SmsWritePlan* plan, uint32_t verb,
                         const SmsDirtyTableEntry* entry) const;
    // The view generation after g: g + 1, where 0 and 1 become 2.
    static uint32_t NextViewGeneration(uint32_t generation);
    // Advances the view generation (the pages written become the on-disk
    // state; the next change copies them).
    void IncrementPersistGeneration(CmsTrCtx* ctx);
    // Clears the per-generation marks (durable mark, queued flag).
    void ResetStateForNextGeneration(CmsTrCtx* ctx);
    // Sorts a plan's write list (0 or 1) by the first real cluster of each
    // page; a list of more than kRefs3SortedWriteListMax pages stays as it is.
    static void SortWritePlanList(SmsWritePlan* plan, uint32_t list);
    bool IsDurableMarked() const { return m_durableMark != 0; }
    bool IsQueuedForUpdate() const { return m_treeUpdateMarker != 0; }

    // Delete queues, kept by the owner of a bound set (the top table its
    // bound set names); a table of the set queues into its owner's.
    CmsBPlusTable* DeleteQueueOwner();
    SmsDeleteQueues& DeleteQueues() { return m_deleteQueues; }
    // Queues a released range (skip: nothing; count-only: only the total)
    // with undo 16: abort takes it back out.
    Result AddToDeleteQueue(CmsTrCtx* ctx, const RANGE& range, bool countOnly, bool skip);
    // The roll-back of a queued release (after a commit nothing happens).
    static void ProcessUndoDeleteQueue(CmsTrCtx* ctx, const SmsDeleteQueueUndo& undo,
                                       bool committed);
    // Current queues into the previous generation (totals added, cleared).
    Result MergeDeleteQueueIntoPreviousGeneration(CmsTrCtx* ctx);
    // What the table still holds queued for freeing goes to the volume,
    // whose next checkpoint frees it: the pages of deleted tables it keeps
    // (a deleted table's are kept by its top table), and with `all` its
    // delete queues too.
    void HandQueuedClustersToVolume(bool all);
    // Hands the owner's queued clusters on: in a checkpoint pass (or with
    // force) the previous generation is freed through the medium allocator
    // with the checkpoint context; a failure keeps what was not freed queued
    // and queues the owner for update again.
    static Result ProcessDeleteQueue(CmsTrCtx* ctx, CFileSystemRefs* volume,
                                     SmsCheckpointContext* checkpoint, CmsBPlusTable* owner,
                                     uint32_t updateFlags, bool force);

    // Triage of a corrupt child named by the triage context: reported
    // (NotifyUnrecoverableMetadata, volume marked as needing a check) and,
    // only when the context asks for a repair, cut out of the table.
    // kNtCorruptTable when it stays (or the context says fatal), else 0.
    Result TriageCorruptChild(CmsTrCtx* ctx, SmsTriageContextNonOpaque* triage);
    // The cluster range the triage gave up.
    Result GetTriagedRange(CmsTrCtx* ctx, const SmsTriageContextNonOpaque* triage,
                           RANGE* range) const;

    // The table's object record in the volume's object table after its root
    // moved (nothing without an object table or a record).
    Result UpdateObjectTable(CmsTrCtx* ctx);

protected:
    // Pieces of the bound set's update.
    Result PrepareTreeUpdate(CmsTrCtx* ctx, SmsWritePlan* plan);
    Result ChecksumSubtree(CmsTrCtx* ctx, SmsWritePlan* plan, SmsIndexHeader* header,
                           uint32_t depth, const SmsBigIdentifier* objectId);
    Result QueueReleasedPages(CmsTrCtx* ctx, SmsWritePlan* plan);
    // The checkpoint pass's step for the global allocators: the integrity
    // state's and the medium allocator's views into their tables, then
    // their tables' regions merged where they became uniform.
    Result PreprocessDeleteQueueForGlobalAllocators(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint,
                                                    uint32_t updateFlags);
    // Frees, for the checkpoint, the clusters of the table's replaced and
    // deleted pages through the allocator that gave them out.
    Result PreFreeReplacedPages(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint, uint32_t* freed);
    void CompleteTreeUpdate(CmsTrCtx* ctx, SmsWritePlan* plan);

public:
    // ==== end of tree update at checkpoint ====

private:
    // ==== fields: object, caching, bound trees; buckets, lookup and enumeration ====
protected:
    CmsBPlusTable* m_master;         // shares pages, page table and pin cache
    CmsAllocatorBase* m_allocator;   // referenced
    CmsAvlTable* m_dirtyRangeTable;  // referenced, or null
    SmsCacheInfo* m_cacheInfo;       // owned with kRefs3BtOwnsCacheInfo
    uint64_t m_rootCounter2;         // root offset 0x20
    uint64_t m_rootCounter1;         // root offset 0x18
    CmsBPlusTable* m_boundParent;    // whose row holds the root (this for a top table)
    SmsBindable* m_bindable;         // owned with kRefs3BtOwnsBindable
    CmsCompositeBase* m_composite;   // referenced
    uint64_t m_treeUpdateMarker;     // nonzero while a tree update is queued
    uint32_t m_geometryGeneration;   // advanced on every change of the tree's shape
    uint32_t m_viewGeneration;       // 2 at construction
    uint8_t m_pageChecksumType;      // 2 at construction
    uint8_t m_streamChecksumType;
    uint8_t m_rootLevel;
    uint16_t m_bucketSize;
    CmsContainerRangeMap* m_containerRangeMap;  // made on first use, or null
private:
    // ==== end of fields: object, caching, bound trees; buckets, lookup and enumeration ====

    // ==== fields: insert, split, update, delete, merge; creation, deletion, object records, dirty
    // ranges ====
protected:
    // The master's list of pages to look at later (collapse, optimisation).
    // It holds no pins: an entry counts only while the page table still
    // holds that page under its first cluster.
    struct DelayedList {
        struct Item {
            SmsPage* Page;
            LcnTuple Tuple;
            CmsBPlusTable* Table;
            uint8_t* Key;  // a key that leads to the page (it may be empty)
            uint32_t KeyLength;
        };
        api::IBaseMemoryManager* MemoryManager = nullptr;
        Item* Items = nullptr;
        uint32_t Count = 0;
        uint32_t Capacity = 0;
        ~DelayedList();
    };
    // What the root owner keeps for the object table and the delete queue
    // until the tree update writes it.
    struct ObjectRecordState {
        api::IBaseMemoryManager* MemoryManager = nullptr;
        SmsBigIdentifier ParentId{};
        uint8_t* PriorParentId = nullptr;  // 16 bytes, allocated on first need
        uint8_t* Payload = nullptr;
        uint32_t PayloadLength = 0;
        uint32_t PayloadCapacity = 0;
        uint64_t QueuedClusters = 0;    // clusters on the processed delete queue
        uint64_t ReservedLogSpace = 0;  // for deletes
        CmsContainerRangeMap* ProcessedDeleteQueue = nullptr;
        ~ObjectRecordState();
    };
    uint64_t m_rowCount = 0;
    uint32_t m_pageCount = 0;
    uint32_t m_stateFlags = 0;  // 0x1 page count changed, 0x4 pages on the delayed list
    DelayedList m_delayed;
    ObjectRecordState m_object;

public:
    ObjectRecordState& ObjectRecord() { return m_object; }
    const ObjectRecordState& ObjectRecord() const { return m_object; }

private:
    // ==== end of fields: insert, split, update, delete, merge; creation, deletion, object records,
    // dirty ranges ====

    // ==== fields: tree update at checkpoint ====
protected:
    uint32_t m_durableMark = 0;      // queued for a durable update
    uint32_t m_inTreeUpdate = 0;     // the bound set's update is running
    SmsDeleteQueues m_deleteQueues;  // kept by a bound set's owner

private:
    // ==== end of fields: tree update at checkpoint ====
};

}  // namespace VOZD
