// The ReFS 3.x B+ table: object, caching and bound trees; buckets, lookup
// and enumeration; insert, split, update, delete and merge; creation,
// deletion, object records and dirty ranges.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_table.h"

namespace VOZD {

class CmsBPlusTable : public CmsTable {
public:
    // ==== object, caching, bound trees; buckets, lookup and enumeration ====
    explicit CmsBPlusTable(api::IBaseMemoryManager* mm) : CmsTable(mm) {}
    // ==== end of object, caching, bound trees; buckets, lookup and enumeration ====

    // ==== insert, split, update, delete, merge; creation, deletion, object records, dirty ranges ====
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

    // Merging under-filled siblings and shrinking the tree. direction 0:
    // with the left sibling, 1: with the right one. kNtNoSibling;
    // kNtBufferTooSmall when the two do not fit into one.
    Result AttemptSiblingMerge(CmsTrCtx* ctx, const CmsKey* key, SmsLookupStack* stack,
                               uint32_t direction, uint32_t* rootCapacity);
    Result TryToCollapseFromPage(CmsTrCtx* ctx, SmsPage* page);
    // Works off the delayed-process list; true when a collapse was tried.
    bool TryToCollapseTree(CmsTrCtx* ctx);
    bool IsDelayCollapseTree() const;
    // Key hints of a range bucket after a split ('l' lower half, 'r' upper).
    static void UpdateBucketRangeSplit(SmsIndexHeader* header, const CmsKey* separator, char side);

    // Replaces the range row at the row's key by up to three pieces (length
    // 0: absent); a missing key succeeds without change.
    Result SliceRangeRow(CmsTrCtx* ctx, const CmsRow* row, CmsRowWithBuffer* pieces,
                         uint64_t* limit, SmsQuickIndex* quick);
    bool CanSliceBeFastPathed(SmsLookupStack* stack, const CmsRow* row, CmsRowWithBuffer* pieces,
                              uint32_t* reusedPiece, uint32_t* otherPieces, uint32_t* slotOffsets);
    Result AddUndoForSliceFastPath(CmsTrCtx* ctx, SmsLookupStack* stack, CmsRowWithBuffer* pieces,
                                   SmsUndoRecord** entries);
    // Slots `slot` and `slot` + 1 of the stack's bucket become the one row;
    // no undo record.
    Result MergeRowsInBucketNoAbort(CmsTrCtx* ctx, SmsLookupStack* stack, uint32_t slot,
                                    const CmsRow* row, uint32_t zeroTail, SmsQuickIndex* quick);

    // Rolls back one undo record of the row changes above (the dispatch's
    // entry for operations 2 to 10, 12, 15, 25, 26, 33, 34 and the table
    // operations 17, 18, 20, 21, 24, 29).
    Result UndoBPlusOperation(CmsTrCtx* ctx, SmsUndoRecord* record);

    // Table-wide operations.
    // Marks the table deleted and frees its pages into the processed delete
    // queue. Pages that cannot be read are logged and the volume marked as
    // needing a check; the delete goes on.
    Result DeleteTable(CmsTrCtx* ctx);
    Result FreeTableBuckets(CmsTrCtx* ctx);
    Result FreeTableBuckets_hlp(CmsTrCtx* ctx, SmsView* view, const LcnTuple& tuple,
                                const SmsChecksumBlob* blob);
    Result ForEachTablePageInPageTable(CmsTrCtx* ctx);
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
    void OptimizeTablePages(CmsTrCtx* ctx, void* unused, SmsPage* first, uint32_t count);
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
    SmsPage* DelayedPage(uint32_t i) const;
    // Puts the page on the master's delayed-process list once (it holds a
    // pin there); kErrNoMemory when the list cannot grow.
    Result AddToDelayedProcessList(CmsTrCtx* ctx, SmsPage* page);
    // Takes every page off the list, releasing their pins.
    void ClearDelayedProcessList(CmsTransactionCore* core);
    // ==== end of insert, split, update, delete, merge; creation, deletion, object records, dirty ranges ====

private:
    // ==== fields: object, caching, bound trees; buckets, lookup and enumeration ====
    // ==== end of fields: object, caching, bound trees; buckets, lookup and enumeration ====

    // ==== fields: insert, split, update, delete, merge; creation, deletion, object records, dirty ranges ====
protected:
    uint64_t m_rowCount = 0;
    uint32_t m_pageCount = 0;
    uint32_t m_stateFlags = 0;  // 0x1 page count changed, 0x4 pages on the delayed list
    SmsPage** m_delayedPages = nullptr;  // master only: the delayed-process list
    uint32_t m_delayedCount = 0;
    uint32_t m_delayedCapacity = 0;
private:
    // ==== end of fields: insert, split, update, delete, merge; creation, deletion, object records, dirty ranges ====
};

}  // namespace VOZD
