// The region factory: how allocation region rows are made, cut on the
// region granularity (64 MiB of clusters), materialised for a stretch that
// has no row (in the global allocator's hybrid table absence means
// allocated) and merged again. The allocators and the integrity-state table
// share it; it keeps no state.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

class CmsRegionFactory {
public:
    // Creation modes.
    static constexpr uint32_t kCreateAllocated = 0x1;     // the region wholly allocated
    static constexpr uint32_t kCreateNoUndo = 0x2;        // no undo record, no summary change
    static constexpr uint32_t kCreateSubRangeFree = 0x4;  // the sub-range is the free part

    // Builds one row and inserts it: into the view when given, else the
    // table (a global allocator's table row too large is split). stamp and
    // freeCount (may be null) override the defaults; a pre-allocated row
    // receives the row instead of an insert. kNtInvalidParameter for a
    // length of 0 or above 0xFFFFFFFF, kNtObjectNameCollision when the key
    // is there, kErrNoMemory.
    static Result CreateRegion(CmsTrCtx* ctx, CmsTable* table, CmsAvlTable* view,
                               CmsAllocatorBase* allocator, const RANGE& region, uint16_t rowFlags,
                               uint32_t mode, const RANGE* subRange, const uint16_t* stamp,
                               const uint32_t* freeCount, SmsPreAllocatedRow* preAllocated);
    // Replaces the range row by up to three rows cut at [splitStart,
    // splitEnd); the last one a bitmap row when asked.
    static Result SplitRangeRegion(CmsTrCtx* ctx, CmsTable* table, CmsAvlTable* view,
                                   CmsAllocatorBase* allocator, const SmsAllocationRegion* row,
                                   uint64_t splitStart, uint64_t splitEnd, SmsQuickIndex* quick,
                                   bool lastBitmap);
    // Allocates or frees the part of *range inside the range row by cutting
    // it into up to five rows on the granularity (global allocator, or null
    // for the integrity-state table); *range is consumed by what was done.
    static Result AllocateFreeRangeRegion(CmsTrCtx* ctx, CmsTable* table, CmsAvlTable* view,
                                          CmsAllocatorBase* allocator, RANGE* range,
                                          bool wholeRegion, SmsAllocationRegion* row,
                                          const CmsKey* key, bool allocate, bool keepBits,
                                          SmsAllocLocalState* state);
    // The row holding the range's start (copied into row), else the next
    // row starting before the range's end with the gap before it (gap may
    // be null); kNtNotFound with the gap = the whole range when there is
    // none.
    static Result PinRowInRange(CmsTrCtx* ctx, CmsTable* table, const RANGE& range,
                                CmsRowWithBuffer* row, RANGE* gap);
    // Makes sure the view holds the row covering key (copied from the table,
    // or allocated rows made for the gap's part in `populate`). The view row
    // (copied into row) and its extent come out.
    static Result PopulateRowInFilteredView(CmsTrCtx* ctx, CmsTable* table, CmsAvlTable* view,
                                            CmsAllocatorBase* allocator, const RANGE& populate,
                                            const RANGE& search, const CmsKey* key,
                                            CmsRowWithBuffer* row, RANGE* populated,
                                            SmsQuickIndex* quick);
    // Wholly allocated rows for the gap (bitmap rows for partial granules,
    // one range row for the aligned middle).
    static Result CreateAllocatedRegions(CmsTrCtx* ctx, CmsTable* table, CmsAvlTable* view,
                                         CmsAllocatorBase* allocator, RANGE* range);
    // Whether a corrupt table met while populating may be retried (*retry);
    // kNtFailoverFailed for a table without an allocator.
    static Result RepairPopulateRowCorruptions(CmsTrCtx* ctx, CmsAllocatorBase* allocator,
                                               CmsTable* table, bool* retry);
    // Deletes the view rows that start inside the range.
    static Result DeleteRangeFromAvlView(CmsTrCtx* ctx, CmsAvlTable* view, const RANGE& range);
    // Merges wholly free rows in one leaf page and drops wholly allocated
    // ones in the ranges the map lists, then empties the map.
    static Result OptimizeHybridTable(CmsTrCtx* ctx, CmsBPlusTable* table, CmsAvlTable* view,
                                      CmsAllocatorBase* allocator, CmsRangeMap* map);

    // The granularity regions are cut on: the allocator's, else the volume's.
    static uint64_t Granularity(CmsTrCtx* ctx, const CmsAllocatorBase* allocator);
};

}  // namespace VOZD
