// The region factory: region rows made, cut on the granularity,
// materialised for gaps of the hybrid table and merged again.
#include "vozd/src/refs/refs3/refs3_region.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs3/refs3_alloc_internal.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

using namespace alloc_detail;

namespace {

// Split percentage for a row going into the table, or into the view of a non-global allocator.
// Inserts into a global allocator's view pass 0 instead.
constexpr uint32_t kInsertSplitPercent = 50;
constexpr uint32_t kDeleteFlags = 128;
// Corrupt-table retries of one populate step.
constexpr uint32_t kMaxPopulateRetries = 3;
// The most a single cut yields is an old-state head, a bitmap granule, a new-state middle, a
// second bitmap granule and an old-state tail. AllocateFreeRangeRegion can reach all five, so
// another kind of slice there needs a larger value.
constexpr uint32_t kMaxSlices = 5;

// Works by division, so s need not be a power of two but must not be zero; Granularity guarantees
// at least 1.
uint64_t AlignDown(uint64_t x, uint64_t s) {
    return x / s * s;
}
// The sum x + s - 1 must not wrap. With s = 64, 70 becomes 128 and 128 stays 128.
uint64_t AlignUp(uint64_t x, uint64_t s) {
    return (x + s - 1) / s * s;
}

// Yields null without a context or volume, so error paths can call it before either has been
// checked.
api::IBaseLog* LogOf(CmsTrCtx* ctx) {
    return ctx != nullptr && ctx->Volume != nullptr ? ctx->Volume->GetLog() : nullptr;
}

// One slice of a cut: its extent, row flags, creation mode, the part in
// the new state (bitmap slices) and whether it keeps the region's stamp.
struct Slice {
    // Extent and Sub are both in volume clusters; Sub is not relative to the extent. Mode takes
    // the kCreate flags of CreateRegion.
    RANGE Extent;
    uint16_t Flags;
    uint32_t Mode;
    RANGE Sub;
    bool HasSub;
    // When set, the slice takes the stamp of the cut row. When clear, a slice made by freeing
    // takes the allocator's current stamp, and one made by allocating still takes the cut row's.
    bool KeepStamp;
    // Marks slices worth offering to OptimizeHybridTable once the cut has succeeded. Only range
    // slices set it.
    bool Optimize;
};

// Does nothing when the allocator is null, keeps no such map, or the extent is empty.
void AddToOptimize(CmsTrCtx* ctx, CmsAllocatorBase* allocator, const RANGE& extent) {
    CmsRangeMap* map = allocator != nullptr ? allocator->GetRegionsToOptimize() : nullptr;
    if (map != nullptr && extent.Length != 0) {
        // A region missed here is only not merged later: no state is lost.
        map->AddRange(ctx, extent);
    }
}

// Builds pre-allocated view rows for the slices, or inserts them into the
// table; with a view the row being cut is removed and the slices linked.
Result PlaceSlices(CmsTrCtx* ctx, CmsTable* table, CmsAvlTable* view, CmsAllocatorBase* allocator,
                   const SmsAllocationRegion& cut, const Slice* slices, uint32_t count,
                   bool keepBits, bool allocate) {
    // Zeroed so that the cleanup loops can run over every entry, including those not reached after
    // an early failure. Without a view the entries stay empty, since rows go straight into the
    // table.
    SmsPreAllocatedRow pre[kMaxSlices] = {};
    api::IBaseMemoryManager* mm = ctx->MemoryManager();
    Result st = api::kOk;
    for (uint32_t i = 0; i < count && st == api::kOk; ++i) {
        const Slice& p = slices[i];
        // Only freeing renews a stamp: allocating, or working without an allocator, carries the
        // old one over even where KeepStamp is clear.
        const uint16_t stamp =
            p.KeepStamp
                ? cut.Stamp
                : (allocator != nullptr && !allocate ? allocator->CurrentStamp(ctx) : cut.Stamp);
        uint32_t freeCount = 0;
        const uint32_t* freeOverride = nullptr;
        // Here the bitmap and the count differ on purpose. Allocating 10 clusters of a free
        // 64-cluster granule stores a count of 54 while all 64 bits still read free.
        if (keepBits && p.HasSub) {
            // Every bit keeps the old state; only the count shows the change.
            const uint64_t subFree = (p.Mode & CmsRegionFactory::kCreateSubRangeFree) != 0
                                         ? p.Sub.Length
                                         : p.Extent.Length - p.Sub.Length;
            freeCount = uint32_t(subFree);
            freeOverride = &freeCount;
        }
        RANGE sub = p.Sub;
        uint32_t mode = p.Mode;
        if (keepBits && p.HasSub) {
            // The bits show the old state over the whole granule.
            if (allocate) {
                // The row was free, so an empty allocated sub-range leaves every bit clear.
                sub = RANGE{p.Extent.Start, 0};
                mode &= ~CmsRegionFactory::kCreateSubRangeFree;
            } else {
                // The row was allocated, so an empty free sub-range makes CreateRegion set every
                // bit and clear none.
                sub = RANGE{p.Extent.Start, 0};
                mode |= CmsRegionFactory::kCreateSubRangeFree;
            }
        }
        if (view == nullptr) {
            // Inserts at once. The caller must already have taken the cut row out of the table, or
            // the overlap check in CreateRegion refuses the slice.
            st = CmsRegionFactory::CreateRegion(ctx, table, nullptr, allocator, p.Extent, p.Flags,
                                                mode, p.HasSub ? &sub : nullptr, &stamp,
                                                freeOverride, nullptr);
        } else {
            // Only builds the row. The cut row is still in the view at this point, and
            // CreateRegion skips its overlap check when it is handed a pre-allocated entry.
            st = CmsRegionFactory::CreateRegion(ctx, table, view, allocator, p.Extent, p.Flags,
                                                mode, p.HasSub ? &sub : nullptr, &stamp,
                                                freeOverride, &pre[i]);
        }
    }
    // The table path always ends here, with its rows already inserted. The view path ends here
    // only on failure, before the view has been touched.
    if (view == nullptr || st != api::kOk) {
        for (uint32_t i = 0; i < count; ++i) {
            CmsAvlTableLite::CleanupPreAllocatedRow(&pre[i], mm);
        }
        return st;
    }
    // All memory for the slices is held by now, so an allocation failure cannot leave the view
    // without the cut row. Not finding the row is accepted, as it may never have been in the view.
    st = DeleteRegionRow(ctx, view, cut.Start);
    if (st != api::kOk && st != api::kNtNotFound) {
        for (uint32_t i = 0; i < count; ++i) {
            CmsAvlTableLite::CleanupPreAllocatedRow(&pre[i], mm);
        }
        return st;
    }
    st = api::kOk;
    for (uint32_t i = 0; i < count; ++i) {
        // Key and value come from the pre-allocated entry itself, which is also handed over as the
        // node to link.
        const CmsRow row(pre[i].Key, pre[i].KeyLength, pre[i].Value, pre[i].ValueLength);
        Result added = view->Lite().AddToIndex(ctx, view->PropertyDef(), &row, 0, nullptr, &pre[i]);
        // One refused slice does not stop the others: the rest are still linked, and the first
        // error is what the caller sees. Only a refused entry is cleaned up here.
        if (added != api::kOk) {
            CmsAvlTableLite::CleanupPreAllocatedRow(&pre[i], mm);
            if (st == api::kOk) {
                st = added;
            }
        }
    }
    return st;
}

}  // namespace

// The allocator's own value wins, then the volume's, then 1. The result is never zero, which the
// divisions in AlignDown and AlignUp rely on.
uint64_t CmsRegionFactory::Granularity(CmsTrCtx* ctx, const CmsAllocatorBase* allocator) {
    uint64_t s = allocator != nullptr ? allocator->GetRegionGranularity() : 0;
    if (s == 0 && ctx != nullptr && ctx->Volume != nullptr) {
        s = ctx->Volume->GetRegionGranularity();
    }
    return s == 0 ? 1 : s;
}

// Builds one region row and, depending on the arguments, inserts it into the view or table or
// leaves it in preAllocated for later linking. A set bit means allocated. Unless kCreateNoUndo is
// given, an allocator's counters grow by the new row, with an undo record to take that back.
Result CmsRegionFactory::CreateRegion(CmsTrCtx* ctx, CmsTable* table, CmsAvlTable* view,
                                      CmsAllocatorBase* allocator, const RANGE& region,
                                      uint16_t rowFlags, uint32_t mode, const RANGE* subRange,
                                      const uint16_t* stamp, const uint32_t* freeCount,
                                      SmsPreAllocatedRow* preAllocated) {
    if (ctx == nullptr || (table == nullptr && view == nullptr && preAllocated == nullptr)) {
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = LogOf(ctx);
    // The last test refuses an extent whose end wraps past 64 bits; the later comparisons against
    // Start + Length depend on it.
    if (region.Length == 0 || region.Length > kRefs3RegionMaxLength ||
        region.Start + region.Length < region.Start) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const bool bitmap = (rowFlags & kRefs3RegionBitmap) != 0;
    // An empty sub-range skips the bounds check, which lets PlaceSlices pass one to ask for a
    // wholly free or wholly allocated bitmap.
    if (subRange != nullptr && subRange->Length != 0 &&
        (subRange->Start < region.Start ||
         subRange->Start + subRange->Length > region.Start + region.Length)) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint64_t bitmapBytes = bitmap ? RegionBitmapBytes(region.Length) : 0;
    const uint64_t rowBytes = sizeof(SmsAllocationRegion) + bitmapBytes;
    SmsUndoRecord* undo = nullptr;
    // Reserved before anything is inserted or counted, so running out of undo memory leaves table
    // and counters as they were.
    if (allocator != nullptr && (mode & kCreateNoUndo) == 0) {
        undo = ctx->AllocateUndo(allocator->GetTable(), kRefs3UndoRegionCounters,
                                 sizeof(SmsRegionCountersUndo), 0);
        if (undo == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
    }
    // AllocateUndo may return a marker in place of a real record. A marker is neither freed nor
    // formatted, but the counters are still adjusted for it.
    auto freeUndo = [&]() {
        if (undo != nullptr && !IsRefs3UndoMarker(undo)) {
            ctx->FreeUndoRecord(undo);
        }
    };
    api::IBaseMemoryManager* mm = ctx->MemoryManager();
    auto* buffer = static_cast<uint8_t*>(mm->Malloc(size_t(rowBytes), 0));
    if (buffer == nullptr) {
        freeUndo();
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    // Zeroing also settles defaults: all bits clear means all free, and the stamp is 0 when
    // neither a stamp nor an allocator is given.
    std::memset(buffer, 0, size_t(rowBytes));
    auto* r = reinterpret_cast<SmsAllocationRegion*>(buffer);
    r->Start = region.Start;
    r->Length = region.Length;
    r->Flags = rowFlags;
    // For a range row the count mainly tells free from allocated: zero is allocated, anything else
    // is free. For a bitmap row it is the number of free clusters.
    r->FreeCount = bitmap ? uint16_t(region.Length) : RangeRowFreeCount(region.Length);
    r->One = 1;
    if (allocator != nullptr) {
        r->Stamp = stamp != nullptr ? *stamp : allocator->CurrentStamp(ctx);
    } else if (stamp != nullptr) {
        r->Stamp = *stamp;
    }
    if (bitmap) {
        r->BitmapOffset = kRefs3RegionBitmapOffset;
        uint8_t* bits = r->Bitmap();
        // Bit positions count from the region's start: in a region starting at 128, a sub-range
        // starting at 140 begins at bit 12.
        const uint64_t offset = subRange != nullptr ? subRange->Start - region.Start : 0;
        const uint64_t subLength = subRange != nullptr ? subRange->Length : 0;
        // Three cases follow, and kCreateAllocated wins over any sub-range. For a 64-cluster
        // region with a 5-cluster sub-range, kCreateSubRangeFree gives a count of 5, and a
        // sub-range without that flag gives 59. With no sub-range the row stays wholly free.
        if ((mode & kCreateAllocated) != 0) {
            std::memset(bits, 0xFF, size_t(bitmapBytes));
            r->FreeCount = 0;
        } else if (subRange != nullptr && (mode & kCreateSubRangeFree) != 0) {
            SetBits(bits, 0, region.Length);
            ClearBits(bits, offset, subLength);
            r->FreeCount = uint16_t(subLength);
        } else if (subRange != nullptr) {
            SetBits(bits, offset, subLength);
            r->FreeCount = uint16_t(region.Length - subLength);
        }
    } else if ((mode & kCreateAllocated) != 0) {
        r->FreeCount = 0;
    } else if (subRange != nullptr && (mode & kCreateSubRangeFree) == 0 && subRange->Length != 0) {
        // A range row is wholly one state.
        r->FreeCount = 0;
    }
    // Rows meant for a view are marked dirty even when they are only pre-allocated here.
    if (view != nullptr) {
        r->Flags |= kRefs3RegionDirty;
        // For a global allocator the new bitmap goes through the recently deallocated check before
        // anyone can find the row. A failure must release the buffer and the undo record on the
        // spot, as the common exit below is not reached.
        if (bitmap && allocator != nullptr && allocator->IsGlobal()) {
            const RANGE whole{r->Start, r->Length};
            Result st = allocator->CheckRecentlyDeallocated(ctx, whole, nullptr, nullptr,
                                                            r->Bitmap(), true, true);
            if (st != api::kOk) {
                mm->Free(buffer);
                freeUndo();
                return st;
            }
        }
    }
    // An explicit count overrides the one derived from the bits, capped at the region's length. A
    // range row only takes over whether it is zero, since it cannot be partly free.
    if (freeCount != nullptr) {
        r->FreeCount = bitmap ? uint16_t(std::min<uint64_t>(*freeCount, region.Length))
                              : RangeRowFreeCount(*freeCount == 0 ? 0 : region.Length);
        if (!bitmap && *freeCount == 0) {
            r->FreeCount = 0;
        }
    }
    // Read now because the buffer is freed before the counters are adjusted.
    const uint64_t freeClusters = r->FreeClusters();
    Result st = api::kOk;
    // Key and value share one buffer: the key is the first 16 bytes of the row.
    const CmsRow row(buffer, 16, buffer, uint32_t(rowBytes));
    if (preAllocated == nullptr) {
        // Range keys find the row holding a start only: a row that would
        // cover the start of the next one is refused here.
        CmsTable* target = view != nullptr ? static_cast<CmsTable*>(view) : table;
        CmsRowWithBuffer next(mm);
        // With a new region of 100 to 199, a next row starting at 150 is refused, while one
        // starting at 200 is accepted.
        Result found = FindRowAfter(ctx, target, region.Start, &next);
        if (found == api::kOk && IsValidRegionRow(next.Row) &&
            RegionOf(next.Row)->Start < region.Start + region.Length) {
            st = kNtRowExists;
        } else if (found != api::kOk && found != api::kNtNotFound) {
            st = found;
        }
    }
    if (st != api::kOk) {
        // Refused above.
    } else if (preAllocated != nullptr) {
        if (CmsAvlTableLite::PreAllocateForInsert(&row, preAllocated, mm) == nullptr) {
            st = api::kErrNoMemory;
        }
    } else if (allocator == nullptr || !allocator->IsGlobal()) {
        st = InsertRegionRow(ctx, view != nullptr ? static_cast<CmsTable*>(view) : table, r,
                             uint32_t(rowBytes), kInsertSplitPercent);
    } else if (view != nullptr) {
        st = InsertRegionRow(ctx, view, r, uint32_t(rowBytes), 0);
    } else {
        st = InsertRegionRow(ctx, table, r, uint32_t(rowBytes), kInsertSplitPercent);
    }
    mm->Free(buffer);
    // Callers of this method see one collision code, whether the overlap check or the insert
    // itself refused the row. InsertRegionRow called directly still returns kNtRowExists, which
    // PopulateRowInFilteredView tests for.
    if (st == kNtRowExists) {
        st = api::kNtObjectNameCollision;
    }
    if (st != api::kOk) {
        freeUndo();
        return REFS_ERROR(log, st, kSource);
    }
    // Reached only once the row is in place or pre-allocated. The undo payload holds the same
    // amounts negated: a free row of 64 clusters adds 64 and 64, and its record carries -64 and
    // -64.
    if (undo != nullptr) {
        allocator->AdjustCounters(int64_t(region.Length), int64_t(freeClusters));
        if (!IsRefs3UndoMarker(undo)) {
            SmsRegionCountersUndo payload{-int64_t(region.Length), -int64_t(freeClusters),
                                          allocator};
            ctx->FormatUndoRecord(undo, nullptr, &payload);
        }
    }
    return api::kOk;
}

// Cuts a range row at two points without changing its state; only the last piece may turn into a
// bitmap row. Row 0 to 99 cut at 30 and 60 becomes 0-29, 30-59 and 60-99. With both points at the
// row's start, the whole row becomes the last piece, which is how a range row can be turned into a
// bitmap.
Result CmsRegionFactory::SplitRangeRegion(CmsTrCtx* ctx, CmsTable* table, CmsAvlTable* view,
                                          CmsAllocatorBase* allocator,
                                          const SmsAllocationRegion* row, uint64_t splitStart,
                                          uint64_t splitEnd, SmsQuickIndex*, bool lastBitmap) {
    if (ctx == nullptr || row == nullptr || !row->IsRange()) {
        return api::kNtInvalidParameter;
    }
    // Copied because the deletion below may take away the row that the pointer refers to. A range
    // row has no bitmap, so the fixed part is all of it.
    const SmsAllocationRegion cut = *row;
    const uint64_t b = cut.Start;
    const uint64_t e = cut.End();
    // Points outside the row are pulled to its edges, and the second can never fall before the
    // first.
    const uint64_t p = std::clamp(splitStart, b, e);
    const uint64_t q = std::clamp(splitEnd, p, e);
    // The pieces add up to the old row in both total and free clusters, so the allocator's
    // counters must not move.
    const uint32_t mode = (cut.FreeCount != 0 ? 0u : kCreateAllocated) | kCreateNoUndo;
    // Of the old flags only the reserved one passes to the pieces; the kind is chosen afresh for
    // each.
    const uint16_t keep = cut.Flags & kRefs3RegionReserved;
    Slice slices[3] = {};
    uint32_t count = 0;
    uint64_t end = b;
    if (p == b) {
        if (q > b) {
            slices[count++] =
                Slice{{b, q - b}, uint16_t(kRefs3RegionRange | keep), mode, {}, false, true, false};
            end = q;
        }
    } else {
        slices[count++] =
            Slice{{b, p - b}, uint16_t(kRefs3RegionRange | keep), mode, {}, false, true, false};
        end = p;
        // When the second point lies at the row's end, no middle piece is made here. The remainder
        // then starts at the first point and takes the last piece's kind.
        if (q > p && q < e) {
            slices[count++] =
                Slice{{p, q - p}, uint16_t(kRefs3RegionRange | keep), mode, {}, false, true, false};
            end = q;
        }
    }
    if (end < e) {
        const uint16_t kind = lastBitmap ? kRefs3RegionBitmap : kRefs3RegionRange;
        slices[count++] =
            Slice{{end, e - end}, uint16_t(kind | keep), mode, {}, false, true, false};
    }
    // Happens only for a row of zero length.
    if (count == 0) {
        return REFS_ERROR(LogOf(ctx), api::kNtInvalidParameter, kSource);
    }
    if (view == nullptr) {
        // The row leaves the table when it is there (a row being written
        // back may not be); another row at its place stays and the slices
        // are refused against it.
        CmsRowWithBuffer stored(ctx->MemoryManager());
        Result st = FindRowHolding(ctx, table, b, &stored);
        // Both start and length must match before the row is deleted, so a row already cut
        // differently is not removed by mistake.
        if (st == api::kOk && RegionOf(stored.Row)->Start == b &&
            RegionOf(stored.Row)->Length == cut.Length) {
            st = DeleteRegionRow(ctx, table, b);
        } else if (st == api::kOk || st == api::kNtNotFound) {
            st = api::kOk;
        }
        if (st != api::kOk) {
            return REFS_ERROR(LogOf(ctx), st, kSource);
        }
    }
    return PlaceSlices(ctx, table, view, allocator, cut, slices, count, false, false);
}

// Puts the part of a range row covered by the request into the new state and shrinks the request
// to what lies beyond the row, so a caller can go on with the next row. Granules covered only in
// part become bitmap rows; the rest stays range rows. The allocator's counters are not adjusted
// here.
Result CmsRegionFactory::AllocateFreeRangeRegion(CmsTrCtx* ctx, CmsTable* table, CmsAvlTable* view,
                                                 CmsAllocatorBase* allocator, RANGE* range,
                                                 bool wholeRegion, SmsAllocationRegion* row,
                                                 const CmsKey*, bool allocate, bool keepBits,
                                                 SmsAllocLocalState* state) {
    if (ctx == nullptr || range == nullptr || row == nullptr || !row->IsRange()) {
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = LogOf(ctx);
    const uint64_t L = row->Start;
    const uint64_t M = row->End();
    const uint64_t J0 = range->Start;
    const uint64_t K = range->Start + range->Length;
    // Only the caller's copy of the row changes in this branch; nothing is written to the table or
    // view.
    if (wholeRegion) {
        if (allocate) {
            row->FreeCount = 0;
        } else {
            row->FreeCount = RangeRowFreeCount(row->Length);
            if (allocator != nullptr) {
                row->Stamp = allocator->CurrentStamp(ctx);
            }
        }
        if (view != nullptr) {
            row->Flags |= kRefs3RegionDirty;
        }
        // With a row of 0 to 99 and a request of 50 to 149, the request becomes start 100, length
        // 50. A request ending inside the row becomes empty.
        if (K <= M) {
            *range = RANGE{K, 0};
        } else {
            const uint64_t from = std::max(J0, L);
            range->Length -= M - from;
            range->Start = M;
        }
        return api::kOk;
    }
    // The state pointer only switches this check on. Start, length, kind and free-or-allocated
    // must agree with what the caller saw; otherwise kNtRetry is returned before anything has
    // changed.
    if (state != nullptr && view != nullptr) {
        // The row must still be the free (or allocated) range row the
        // search saw.
        CmsRowWithBuffer check(ctx->MemoryManager());
        Result st = FindRowHolding(ctx, view, L, &check);
        if (st != api::kOk || !IsValidRegionRow(check.Row) || RegionOf(check.Row)->Start != L ||
            RegionOf(check.Row)->Length != row->Length || !RegionOf(check.Row)->IsRange() ||
            (RegionOf(check.Row)->FreeCount != 0) != (row->FreeCount != 0)) {
            return REFS_ERROR(log, api::kNtRetry, kSource);
        }
    }
    const uint64_t J = std::max(J0, L);
    const uint64_t E = std::min(K, M);
    // Request and row do not overlap, so the row stays as it is and the request comes back empty.
    if (E <= J) {
        *range = RANGE{K, 0};
        return api::kOk;
    }
    const uint64_t S = Granularity(ctx, allocator);
    const SmsAllocationRegion cut = *row;
    const uint16_t keep = cut.Flags & kRefs3RegionReserved;
    // The old state is the row's; the new one the request's.
    const uint32_t oldMode = (cut.FreeCount != 0 ? 0u : kCreateAllocated) | kCreateNoUndo;
    const uint32_t newMode = (allocate ? kCreateAllocated : 0u) | kCreateNoUndo;
    // Bitmap slices: the sub-range is the part in the new state.
    const uint32_t bitmapMode = (allocate ? 0u : kCreateSubRangeFree) | kCreateNoUndo;
    Slice slices[kMaxSlices] = {};
    uint32_t count = 0;
    // Granule bounds are clamped to the row, so no slice reaches outside it. Example with granules
    // of 64, row 0-319 and request 70-199: head 0-63, bitmap 64-127 with 70-127 changed, middle
    // 128-191, bitmap 192-255 with 192-199 changed, tail 256-319.
    const uint64_t jDown = std::max(AlignDown(J, S), L);
    const uint64_t jUp = std::min(AlignUp(J, S), M);
    const uint64_t eDown = std::max(AlignDown(E, S), L);
    const uint64_t eUp = std::min(AlignUp(E, S), M);
    const uint16_t rangeFlags = uint16_t(kRefs3RegionRange | keep);
    const uint16_t bitmapFlags = uint16_t(kRefs3RegionBitmap | keep);
    if (jDown > L) {
        slices[count++] = Slice{{L, jDown - L}, rangeFlags, oldMode, {}, false, true, true};
    }
    uint64_t middleStart = jDown;
    const bool jAligned = J == jDown;
    // Taken only when the request reaches the end of its first granule. A request of 70-79 falls
    // through to the end granule below, which then covers both edges with a single bitmap for
    // 64-127.
    if (!jAligned && E >= jUp) {
        slices[count++] =
            Slice{{jDown, jUp - jDown}, bitmapFlags, bitmapMode, {J, jUp - J}, true, false, false};
        middleStart = jUp;
    }
    const bool eAligned = E == eUp || E == M;
    const uint64_t middleEnd = eAligned ? E : eDown;
    if (middleEnd > middleStart) {
        // The stamp is kept when allocating and renewed when freeing, as in the whole-region
        // branch.
        slices[count++] = Slice{
            {middleStart, middleEnd - middleStart}, rangeFlags, newMode, {}, false, allocate, true};
    }
    uint64_t tailStart = middleEnd > middleStart ? middleEnd : middleStart;
    if (!eAligned) {
        const uint64_t gs = std::max(eDown, middleStart);
        // The changed part begins at the request when both edges share this granule, and at the
        // granule's start otherwise.
        const uint64_t from = std::max(J, gs);
        slices[count++] =
            Slice{{gs, eUp - gs}, bitmapFlags, bitmapMode, {from, E - from}, true, false, false};
        tailStart = eUp;
    }
    if (tailStart < M) {
        slices[count++] =
            Slice{{tailStart, M - tailStart}, rangeFlags, oldMode, {}, false, true, true};
    }
    // The old row has to go first, or the slices would be refused as overlapping it. With a view,
    // PlaceSlices removes it there after building the slices. Unlike in SplitRangeRegion, a
    // missing row is an error here.
    if (view == nullptr) {
        Result st = DeleteRegionRow(ctx, table, L);
        if (st != api::kOk) {
            return REFS_ERROR(log, st, kSource);
        }
    }
    Result st = PlaceSlices(ctx, table, view, allocator, cut, slices, count, keepBits, allocate);
    if (st != api::kOk) {
        return st;
    }
    // Offered for merging only after every slice is in place. The request is rewritten last, so a
    // failure leaves it unchanged: for row 0-255, a request of 200-299 comes back as start 256,
    // length 44.
    for (uint32_t i = 0; i < count; ++i) {
        if (slices[i].Optimize) {
            AddToOptimize(ctx, allocator, slices[i].Extent);
        }
    }
    *range = RANGE{E, K - E};
    return api::kOk;
}

// Finds the row holding the range's start or, failing that, the first one starting inside the
// range, and reports the uncovered stretch before it. For range 100-149 and a next row at 120, the
// gap is start 100, length 20. kNtNotFound means the whole range is a gap, and the row must then
// not be used.
Result CmsRegionFactory::PinRowInRange(CmsTrCtx* ctx, CmsTable* table, const RANGE& range,
                                       CmsRowWithBuffer* row, RANGE* gap) {
    if (ctx == nullptr || table == nullptr || row == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result st = FindRowHolding(ctx, table, range.Start, row);
    if (st == api::kOk) {
        // An empty gap alongside kOk tells the caller that the row covers the start itself.
        if (gap != nullptr) {
            *gap = RANGE{range.Start, 0};
        }
        return IsValidRegionRow(row->Row) ? api::kOk : api::kNtCorruptTable;
    }
    if (st != api::kNtNotFound) {
        return st;
    }
    st = FindRowAfter(ctx, table, range.Start, row);
    if (st != api::kOk && st != api::kNtNotFound) {
        return st;
    }
    if (st == api::kOk && !IsValidRegionRow(row->Row)) {
        return api::kNtCorruptTable;
    }
    if (st == api::kOk && RegionOf(row->Row)->Start < range.Start + range.Length) {
        if (gap != nullptr) {
            *gap = RANGE{range.Start, RegionOf(row->Row)->Start - range.Start};
        }
        return api::kOk;
    }
    if (gap != nullptr) {
        *gap = range;
    }
    return api::kNtNotFound;
}

// Writes explicit allocated rows for a stretch that has none, widened to granule bounds: with
// granules of 64, 70-199 gives bitmap 64-127, range 128-191 and bitmap 192-255. The range argument
// is not changed. Pieces made before a failure are not taken back here.
Result CmsRegionFactory::CreateAllocatedRegions(CmsTrCtx* ctx, CmsTable* table, CmsAvlTable* view,
                                                CmsAllocatorBase* allocator, RANGE* range) {
    if (ctx == nullptr || range == nullptr || range->Length == 0) {
        return api::kNtInvalidParameter;
    }
    const uint64_t S = Granularity(ctx, allocator);
    uint64_t limit = allocator != nullptr
                         ? allocator->VolumeClusters(ctx)
                         : (ctx->Volume != nullptr ? ctx->Volume->GetClusterCount() : 0);
    // An unknown cluster count means no cap at the volume's end.
    if (limit == 0) {
        limit = ~uint64_t{0};
    }
    const uint64_t s = range->Start;
    const uint64_t e = range->Start + range->Length;
    // A gap already counts as allocated in the hybrid table, so these rows change no state and the
    // counters must stay still.
    const uint32_t mode = kCreateAllocated | kCreateNoUndo;
    uint64_t middleStart = s;
    Result st = api::kOk;
    // When start and end fall in one granule, the head is skipped and the tail branch makes that
    // granule. Making it in both places would end in a collision.
    if (s % S != 0 && AlignUp(s, S) <= e) {
        const RANGE granule{AlignDown(s, S), std::min(AlignUp(s, S), limit) - AlignDown(s, S)};
        st = CreateRegion(ctx, table, view, allocator, granule, kRefs3RegionBitmap, mode, nullptr,
                          nullptr, nullptr, nullptr);
        middleStart = AlignUp(s, S);
    } else if (s % S != 0) {
        middleStart = AlignUp(s, S);
    }
    const uint64_t middleEnd = AlignDown(e, S);
    if (st == api::kOk && middleEnd > middleStart) {
        st = CreateRegion(ctx, table, view, allocator, RANGE{middleStart, middleEnd - middleStart},
                          kRefs3RegionRange, mode, nullptr, nullptr, nullptr, nullptr);
    }
    if (st == api::kOk && e % S != 0) {
        const uint64_t gs = AlignDown(e, S);
        // The last granule may be shorter than the rest where the volume ends inside it.
        const uint64_t ge = std::min(AlignUp(e, S), limit);
        if (ge > gs) {
            st = CreateRegion(ctx, table, view, allocator, RANGE{gs, ge - gs}, kRefs3RegionBitmap,
                              mode, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return st;
}

// Changes no row: it drops the context's Triage and lets the caller try again if there is an
// allocator. Without one the populate step fails with kNtFailoverFailed.
Result CmsRegionFactory::RepairPopulateRowCorruptions(CmsTrCtx* ctx, CmsAllocatorBase* allocator,
                                                      CmsTable*, bool* retry) {
    *retry = false;
    if (ctx == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (ctx->Triage != nullptr) {
        ctx->MemoryManager()->Free(ctx->Triage);
        ctx->Triage = nullptr;
    }
    if (allocator != nullptr) {
        *retry = true;
        return api::kOk;
    }
    return REFS_ERROR(LogOf(ctx), api::kNtFailoverFailed, kSource);
}

// Makes sure the view has a row for the key's cluster. It looks in the view, then copies the row
// from the table, and last makes allocated rows for a gap. The populated output is the row's
// extent when one was found, but the clipped gap, not the wider granules, when rows were made.
Result CmsRegionFactory::PopulateRowInFilteredView(CmsTrCtx* ctx, CmsTable* table,
                                                   CmsAvlTable* view, CmsAllocatorBase* allocator,
                                                   const RANGE& populate, const RANGE& search,
                                                   const CmsKey* key, CmsRowWithBuffer* row,
                                                   RANGE* populated, SmsQuickIndex*) {
    if (ctx == nullptr || table == nullptr || view == nullptr || key == nullptr ||
        key->Length < 8 || row == nullptr) {
        return api::kNtInvalidParameter;
    }
    uint64_t lcn = 0;
    // The cluster number is the first 8 bytes of the key, hence the minimum length checked above.
    std::memcpy(&lcn, key->Data, sizeof(lcn));
    // A successful copy from the table also starts a new round, so it uses up one of the attempts
    // counted for corrupt-table retries.
    for (uint32_t attempt = 0;; ++attempt) {
        Result st = FindRowHolding(ctx, view, lcn, row);
        if (st == api::kOk) {
            // A bad row in the view is returned at once; only corruption met further down goes
            // through the retry.
            if (!IsValidRegionRow(row->Row)) {
                return api::kNtCorruptTable;
            }
            if (populated != nullptr) {
                *populated = RANGE{RegionOf(row->Row)->Start, RegionOf(row->Row)->Length};
            }
            return api::kOk;
        }
        if (st == api::kNtNotFound) {
            st = FindRowHolding(ctx, table, lcn, row);
            if (st == api::kOk) {
                if (!IsValidRegionRow(row->Row)) {
                    st = api::kNtCorruptTable;
                } else {
                    SmsAllocationRegion* r = RegionOf(row->Row);
                    r->Flags &= uint16_t(~kRefs3RegionMemoryOnly);
                    if (r->IsBitmap() && allocator != nullptr) {
                        // The flag is raised just for the duration of the check and lowered again
                        // whether or not the check succeeds.
                        allocator->SetAllocatorFlags(allocator->GetAllocatorFlags() |
                                                     kRefs3AllocatorCheckingRecent);
                        const RANGE whole{r->Start, r->Length};
                        // The bitmap has to pass this check before the row is inserted, since from
                        // then on lookups find the view's copy first.
                        st = allocator->CheckRecentlyDeallocated(ctx, whole, nullptr, nullptr,
                                                                 r->Bitmap(), true, true);
                        allocator->SetAllocatorFlags(allocator->GetAllocatorFlags() &
                                                     ~kRefs3AllocatorCheckingRecent);
                    }
                    if (st == api::kOk) {
                        st = InsertRegionRow(ctx, view, r, row->Row.ValueLength, 0);
                        // The row being there already is as good as having inserted it; the next
                        // round reads it from the view.
                        if (st == kNtRowExists) {
                            st = api::kOk;
                        }
                    }
                    if (st == api::kOk) {
                        continue;  // found in the view next time round
                    }
                }
            } else if (st == api::kNtNotFound) {
                RANGE gap{};
                // The gap is measured over the search range and then clipped to what may be
                // populated. Search 0-255, populate 64-191 and a next row at 160 give 64-159. If
                // the key's cluster is not inside the result, nothing is made.
                st = PinRowInRange(ctx, table, search, row, &gap);
                if (st == api::kOk || st == api::kNtNotFound) {
                    const uint64_t s = std::max(gap.Start, populate.Start);
                    const uint64_t e =
                        std::min(gap.Start + gap.Length, populate.Start + populate.Length);
                    if (e <= s || lcn < s || lcn >= e) {
                        return api::kNtNotFound;
                    }
                    RANGE made{s, e - s};
                    st = CreateAllocatedRegions(ctx, table, view, allocator, &made);
                    if (st != api::kOk) {
                        return st;
                    }
                    st = FindRowHolding(ctx, view, lcn, row);
                    if (st == api::kOk && populated != nullptr) {
                        *populated = made;
                    }
                    return st;
                }
            }
        }
        // Once the attempts are used up, the corruption error goes to the caller.
        if (st == api::kNtCorruptTable && attempt < kMaxPopulateRetries) {
            bool retry = false;
            Result repaired = RepairPopulateRowCorruptions(ctx, allocator, table, &retry);
            if (repaired != api::kOk) {
                return repaired;
            }
            if (retry) {
                continue;
            }
        }
        return st;
    }
}

// Walks the view's rows in order of start and removes those starting inside the range. A row that
// starts before the range and reaches into it is left alone.
Result CmsRegionFactory::DeleteRangeFromAvlView(CmsTrCtx* ctx, CmsAvlTable* view,
                                                const RANGE& range) {
    if (ctx == nullptr || view == nullptr) {
        return api::kNtInvalidParameter;
    }
    CmsRowWithBuffer row(ctx->MemoryManager());
    const uint64_t end = range.Start + range.Length;
    uint64_t at = range.Start;
    uint32_t steps = 0;
    while (at < end) {
        if (++steps > view->Lite().Count() + 1) {
            break;
        }
        Result st = FindRowAfter(ctx, view, at, &row);
        if (st == api::kNtNotFound) {
            return api::kOk;
        }
        if (st != api::kOk) {
            return st;
        }
        const SmsAllocationRegion* r = RegionOf(row.Row);
        if (r->Start >= end) {
            return api::kOk;
        }
        // Taken before the deletion, while the row can still be read. The at + 1 makes the walk
        // advance even when a row ends at or before the current position.
        const uint64_t next = std::max(r->End(), at + 1);
        if (r->Start >= at) {
            st = DeleteRegionRow(ctx, view, r->Start);
            if (st != api::kOk) {
                return st;
            }
        }
        at = next;
    }
    return api::kOk;
}

namespace {

// The leaf page holding the row of lcn (identity only; the pin is
// released), or null.
SmsPage* LeafOf(CmsTrCtx* ctx, CmsBPlusTable* table, uint64_t lcn) {
    LentStack stack(ctx);
    if (stack.get() == nullptr) {
        return nullptr;
    }
    const RegionKey key{lcn, 1};
    const CmsKey k = key.Key();
    CmsRow row;
    if (table->PinInIndex(ctx, &k, 0, &row, stack.get(), nullptr) != api::kOk) {
        return nullptr;
    }
    return stack.get()->Page;
}

// A range row is free as a whole if its count is not zero; a bitmap row needs every cluster free.
// Reserved rows never qualify, so they are not merged.
bool IsWhollyFree(const SmsAllocationRegion& r) {
    return (r.Flags & kRefs3RegionReserved) == 0 && r.FreeCount != 0 &&
           (r.IsRange() || r.FreeCount == r.Length);
}

}  // namespace

// Goes through the listed extents, removes wholly allocated rows from table and view, and joins
// neighbouring free rows into one range row. Without an allocator, the context must have a volume.
Result CmsRegionFactory::OptimizeHybridTable(CmsTrCtx* ctx, CmsBPlusTable* table, CmsAvlTable* view,
                                             CmsAllocatorBase* allocator, CmsRangeMap* map) {
    if (ctx == nullptr || table == nullptr || map == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint64_t S = Granularity(ctx, allocator);
    const uint64_t clusters =
        allocator != nullptr ? allocator->VolumeClusters(ctx) : ctx->Volume->GetClusterCount();
    if (allocator != nullptr) {
        // Stays set for the whole run. Every exit below this point passes the place at the end
        // that clears it, so an early return added in between would leave it on.
        allocator->SetAllocatorFlags(allocator->GetAllocatorFlags() | kRefs3AllocatorOptimizing);
    }
    CmsRowWithBuffer row(ctx->MemoryManager());
    CmsRowWithBuffer other(ctx->MemoryManager());
    Result status = api::kOk;
    // Merging can run past the end of an entry; the next entry starts from here, so clusters
    // already dealt with are not visited twice.
    uint64_t handled = 0;
    SmsRangeMapEntry entry{};
    uint64_t from = 0;
    uint32_t listed = 0;
    while (status == api::kOk && map->FirstAtOrAfter(ctx, from, &entry)) {
        if (++listed > map->Count() + 1) {
            break;
        }
        // An entry of length zero still moves the listing forward by one.
        from = entry.Start + std::max<uint64_t>(entry.Length, 1);
        uint64_t pos = std::max(entry.Start, handled);
        const uint64_t end = std::min(entry.Start + entry.Length, clusters);
        if (pos >= end) {
            continue;
        }
        SmsTopLevelAction* action = nullptr;
        // Each entry has an action of its own: a failure aborts the current one, while entries
        // finished earlier stay committed.
        status = ctx->BeginTopLevelAction(false, &action);
        if (status != api::kOk) {
            break;
        }
        uint64_t steps = 0;
        while (pos < end && status == api::kOk) {
            // Bounds the walk over one entry; more than 1048576 steps is treated as a corrupt
            // table.
            if (++steps > (uint64_t{1} << 20)) {
                status = api::kNtCorruptTable;
                break;
            }
            Result st = FindRowHolding(ctx, table, pos, &row);
            if (st == api::kNtNotFound) {
                // No row means allocated, so there is nothing to merge here. With granules of 64,
                // position 70 moves on to 128.
                pos = AlignDown(pos, S) + S;
                continue;
            }
            if (st == api::kOk && !IsValidRegionRow(row.Row)) {
                st = api::kNtCorruptTable;
            }
            if (st != api::kOk) {
                status = st;
                break;
            }
            // A copy, because the row may be deleted and the buffer reused while its fields are
            // still needed.
            const SmsAllocationRegion r = *RegionOf(row.Row);
            pos = r.End();
            if ((r.Flags & kRefs3RegionReserved) != 0) {
                continue;
            }
            if (r.FreeCount == 0) {
                // Absence means allocated in the hybrid table.
                if (view != nullptr) {
                    status = DeleteRangeFromAvlView(ctx, view, RANGE{r.Start, r.Length});
                }
                if (status == api::kOk) {
                    st = DeleteRegionRow(ctx, table, r.Start);
                    status = st == api::kNtNotFound ? api::kOk : st;
                }
                continue;
            }
            // A partly used bitmap row cannot be expressed as a range row, so it stays.
            if (!IsWhollyFree(r)) {
                continue;
            }
            SmsPage* leaf = LeafOf(ctx, table, r.Start);
            uint64_t lo = r.Start;
            uint64_t hi = r.End();
            bool merged = false;
            // Backward, then forward, over free rows in the same leaf page.
            while (lo > 0 && status == api::kOk) {
                if (FindRowHolding(ctx, table, lo - 1, &other) != api::kOk ||
                    !IsValidRegionRow(other.Row) || !IsWhollyFree(*RegionOf(other.Row)) ||
                    LeafOf(ctx, table, lo - 1) != leaf ||
                    RegionOf(other.Row)->Length + (hi - lo) > kRefs3RegionMaxLength) {
                    break;
                }
                const uint64_t start = RegionOf(other.Row)->Start;
                status = DeleteRegionRow(ctx, table, start);
                lo = start;
                merged = true;
            }
            while (hi < clusters && status == api::kOk) {
                if (FindRowHolding(ctx, table, hi, &other) != api::kOk ||
                    !IsValidRegionRow(other.Row) || !IsWhollyFree(*RegionOf(other.Row)) ||
                    LeafOf(ctx, table, hi) != leaf ||
                    RegionOf(other.Row)->Length + (hi - lo) > kRefs3RegionMaxLength) {
                    break;
                }
                const uint64_t end2 = RegionOf(other.Row)->End();
                // The run ends exactly at hi, so a row holding hi also starts there and can be
                // deleted by that key.
                status = DeleteRegionRow(ctx, table, hi);
                hi = end2;
                merged = true;
            }
            // A lone range row is already in its final form. A lone bitmap row that is wholly free
            // goes on and is rewritten as a range row.
            if (status != api::kOk || (!merged && r.IsRange())) {
                continue;
            }
            // The row the merge began with is still in the table and must leave before the joined
            // one is inserted over the same clusters.
            status = DeleteRegionRow(ctx, table, r.Start);
            if (status == api::kOk && view != nullptr) {
                // View rows for these extents describe the separate pieces, so they are dropped
                // along with them.
                status = DeleteRangeFromAvlView(ctx, view, RANGE{lo, hi - lo});
            }
            if (status == api::kOk) {
                const uint16_t stamp = r.Stamp;
                // The joined row takes the stamp of the row the merge began with. Total and free
                // clusters are the same as before, so the counters are left alone.
                status = CreateRegion(ctx, table, nullptr, allocator, RANGE{lo, hi - lo},
                                      kRefs3RegionRange, kCreateNoUndo, nullptr, &stamp, nullptr,
                                      nullptr);
            }
            pos = std::max(pos, hi);
        }
        handled = pos;
        if (status == api::kOk) {
            status = ctx->CommitTopLevelAction(action);
        } else {
            ctx->AbortTopLevelAction(action);
        }
        ctx->ReleaseTopLevelAction(action);
    }
    // Emptied after a failure too: the entries are only hints for merging, and losing them costs
    // no allocation state.
    map->DeleteAll();
    if (status == api::kNtCorruptTable && ctx->Triage != nullptr) {
        ctx->MemoryManager()->Free(ctx->Triage);
        ctx->Triage = nullptr;
    }
    if (allocator != nullptr) {
        allocator->SetAllocatorFlags(allocator->GetAllocatorFlags() & ~kRefs3AllocatorOptimizing);
    }
    return status;
}

}  // namespace VOZD
