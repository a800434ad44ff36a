// The child allocators' search: a batch of up to 255 clusters found in one
// walk of the bitmap regions and kept in sixteen cached runs, handed out a
// request at a time; growth from the parent while a new volume's
// allocators are set up; and the end of every allocation (FormatUndo).
#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_alloc_internal.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_region.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

using namespace alloc_detail;

namespace {

// Rows one search looks at before it gives up (a table cannot hold more
// regions than the volume has clusters; this bounds a damaged walk).
constexpr uint64_t kMaxSearchSteps = uint64_t{1} << 22;

// Entries are filled from the front, so the first zero length ends the list and nothing behind it
// is counted. A result of 0 is how the callers recognise that no cluster was handed out.
uint64_t TotalOf(const RANGE runs[kRefs3MaxAllocationRuns]) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < kRefs3MaxAllocationRuns && runs[i].Length != 0; ++i) {
        total += runs[i].Length;
    }
    return total;
}

}  // namespace

// Treats the cached runs as one sequence of clusters, passes over the first skip of them and
// copies the next length into runs, without changing the cache. With cached runs {100,4} and
// {200,8}, skip 2 and length 6 give {102,2} and {200,4} and return 6. The caller has to advance
// m_cachedConsumed itself.
uint64_t CmsAllocatorBase::FillFromCachedRuns(uint64_t skip, uint64_t length,
                                              RANGE runs[kRefs3MaxAllocationRuns]) const {
    // Unused entries must have length 0, because TotalOf and the loop in GrowFromParent stop at
    // the first such entry.
    for (uint32_t i = 0; i < kRefs3MaxAllocationRuns; ++i) {
        runs[i] = RANGE{0, 0};
    }
    uint32_t out = 0;
    uint64_t placed = 0;
    for (uint32_t i = 0; i < m_cachedRunCount && placed < length; ++i) {
        const RANGE& run = m_cachedRuns[i];
        if (skip >= run.Length) {
            skip -= run.Length;
            continue;
        }
        // One request may need more pieces than runs has entries. The copy then ends early and
        // returns less than length, which is why callers add the returned count to
        // m_cachedConsumed and not the requested one.
        if (out == kRefs3MaxAllocationRuns) {
            break;
        }
        const uint64_t take = std::min(run.Length - skip, length - placed);
        runs[out++] = RANGE{run.Start + skip, take};
        placed += take;
        // The skip falls inside one run only; the runs after it are used from their first cluster.
        skip = 0;
    }
    return placed;
}

// Sorts the cached runs by Start modulo the page size, so runs that begin on a page boundary are
// handed out first. With 4 clusters per page, starts 101, 203, 304 become 304, 101, 203. It must
// run before anything of the batch is consumed: m_cachedConsumed counts clusters in run order, and
// a later swap would make it point at other clusters.
void CmsAllocatorBase::ReorderCachedRuns() {
    const uint64_t n = m_clustersPerPage;
    for (uint32_t i = 0; i < m_cachedRunCount; ++i) {
        // The inner loop also ends once slot i holds an aligned start, as no remainder is smaller
        // than 0.
        for (uint32_t j = i + 1; j < m_cachedRunCount && m_cachedRuns[i].Start % n != 0; ++j) {
            if (m_cachedRuns[j].Start % n < m_cachedRuns[i].Start % n) {
                std::swap(m_cachedRuns[i], m_cachedRuns[j]);
            }
        }
    }
}

// Marks as used every bit of the region's bitmap that lies outside range, so a search for clear
// bits cannot leave the range. For a region of 100 clusters at 1000 and the range {1010,50}, bits
// 0 to 9 and 60 to 99 are set. FreeCount is not adjusted, so afterwards it no longer matches the
// bitmap.
void CmsAllocatorBase::MaskOutRangeExceedingBounds(const RANGE& range,
                                                   const SmsAllocationRegion* region,
                                                   uint8_t* bitmap) {
    if (region == nullptr || bitmap == nullptr) {
        return;
    }
    const uint64_t start = region->Start;
    const uint64_t end = region->End();
    const uint64_t lo = std::clamp(range.Start, start, end);
    // The lower bound here is lo, so hi is never below it and neither count underflows. A range
    // wholly outside the region gives lo equal to hi, and the two calls together set the whole
    // bitmap.
    const uint64_t hi = std::clamp(range.Start + range.Length, lo, end);
    SetBits(bitmap, 0, lo - start);
    SetBits(bitmap, hi - start, end - hi);
}

// Finds one run of clear bits in the bitmap it is given and returns it in volume clusters; it
// takes nothing. The bitmap may be changed by the masking below, so SearchChild passes a private
// copy of the row. An out length of 0 together with kOk means the region has nothing to offer.
Result CmsAllocatorBase::AllocateLcnsFromRegion(CmsTrCtx* ctx, SmsAllocationRegion* region,
                                                const RANGE& request, RANGE* out,
                                                SmsAllocLocalState* state) {
    *out = RANGE{request.Start, 0};
    if (region == nullptr || !region->IsBitmap() || request.Length == 0) {
        return api::kOk;
    }
    uint64_t offset = 0;
    // A start outside the region means searching from its first bit. SearchChild depends on this
    // after wrapping round, when its position can lie behind the region at hand.
    if (request.Start >= region->Start && request.Start < region->End()) {
        offset = request.Start - region->Start;
    }
    // The flag is set by SearchChild after a run was taken from this same copy, whose bitmap is
    // masked already. It has to be cleared when another region is copied, or that region's recent
    // frees would not be masked.
    const bool sameRegion =
        state != nullptr && (state->WindowFlags & kRefs3AllocStateSameRegion) != 0;
    if (!sameRegion) {
        // Clusters freed in the last two checkpoints stay unused: a region
        // that received frees lately is masked first.
        const uint16_t now = CurrentStamp(ctx);
        // The subtraction is modulo 65536, and a wrapped distance is lowered by one more. With now
        // 1 and stamp 65535 the difference is 2 and becomes 1, so the region still counts as
        // recently freed.
        uint16_t distance = uint16_t(now - region->Stamp);
        if (now < region->Stamp) {
            distance = uint16_t(distance - 1);
        }
        if (distance <= 2) {
            const RANGE whole{region->Start, region->Length};
            Result st = CheckRecentlyDeallocated(ctx, whole, nullptr, nullptr, region->Bitmap(),
                                                 true, true);
            if (st != api::kOk) {
                return st;
            }
        }
    }
    uint64_t start = 0;
    uint64_t length = 0;
    bool found =
        FindClearRun(region->Bitmap(), region->Length, offset, request.Length, &start, &length);
    // The first search covers only the bits from offset on. The second starts at bit 0, so a
    // region is given up only after its whole bitmap was looked at.
    if (!found && offset != 0) {
        found = FindClearRun(region->Bitmap(), region->Length, 0, request.Length, &start, &length);
    }
    if (found) {
        *out = RANGE{region->Start + start, std::min(length, request.Length)};
    } else if (state != nullptr) {
        state->WindowFlags &= uint8_t(~kRefs3AllocStateSameRegion);
    }
    return api::kOk;
}

// Makes a run found in the search copy a real allocation. The region's row is brought into the
// view first, then the run's bits are taken there. row serves only for its Start, as its bitmap
// may hold masked bits that must not be stored.
Result CmsAllocatorBase::TakeRunInView(CmsTrCtx* ctx, const SmsAllocationRegion* row, RANGE run,
                                       SmsAllocLocalState* state) {
    // The table's row goes into the view as it is stored (without the
    // masked bits of the search copy).
    Result st = PopulateViewRow(ctx, row->Start);
    if (st != api::kOk) {
        return st;
    }
    // The clear-bits check is wanted for this one call. PassFlags is restored whether or not it
    // succeeds, so later steps that share the state do not inherit the flag.
    const uint8_t saved = state->PassFlags;
    state->PassFlags |= kRefs3AllocStateCheckClear;
    st = AllocateFreeSimple(ctx, &run, true, false, false, nullptr, nullptr, false, state);
    state->PassFlags = saved;
    return st;
}

// Walks the regions upwards from the hint, wraps once to the start of the volume, and appends each
// run it takes to the cache until length clusters are held. It returns kOk even when it finds
// less; the caller has to compare m_cachedClusters with its request. Runs cached before an error
// stay in the cache for the caller to clear or give back.
Result CmsAllocatorBase::SearchChild(CmsTrCtx* ctx, SmsAllocLocalState* state, const RANGE& request,
                                     uint64_t length, uint32_t, TIER_MEDIA_TYPE tier) {
    // On a tiered volume a request for a media searches that tier's
    // regions only.
    const bool tiered = ctx->Volume->GetTierCount() >= 2 && tier != TierMediaAny;
    api::IBaseLog* log = ctx->Volume->GetLog();
    const uint64_t clusters = VolumeClusters(ctx);
    const uint64_t n = m_clustersPerPage;
    const bool hinted = request.Start != 0;
    const uint64_t begin = hinted ? request.Start : m_nextHint;
    // A hint at or past the volume's end is replaced by 0, and then a single pass already covers
    // the volume.
    uint64_t position = begin < clusters ? begin : 0;
    uint64_t remaining = length;
    state->Window = RANGE{0, clusters};
    state->Position = position;
    CmsRowWithBuffer viewRow(m_pMM);
    CmsRowWithBuffer tableRow(m_pMM);
    CmsRowWithBuffer work(m_pMM);
    bool secondPass = false;
    uint64_t at = position;
    uint64_t steps = 0;
    while (remaining != 0) {
        if (++steps > kMaxSearchSteps) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        // The next row at or after `at`: the view's copy wins over the
        // table's row of the same place.
        Result vs = IsViewInUse() ? FindRowAfter(ctx, &m_view, at, &viewRow) : api::kNtNotFound;
        Result ts = FindRowAfter(ctx, m_table, at, &tableRow);
        if (vs != api::kOk && vs != api::kNtNotFound) {
            return vs;
        }
        if (ts != api::kOk && ts != api::kNtNotFound) {
            return ts;
        }
        CmsRowWithBuffer* pick = nullptr;
        if (vs == api::kOk && !IsValidRegionRow(viewRow.Row)) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        if (ts == api::kOk && !IsValidRegionRow(tableRow.Row)) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        if (vs == api::kOk && ts == api::kOk) {
            // On equal starts the view's row is chosen, since it carries changes the table does
            // not have yet. Moving `at` to the region's end then leaves the table's older row
            // behind.
            pick = RegionOf(viewRow.Row)->Start <= RegionOf(tableRow.Row)->Start ? &viewRow
                                                                                 : &tableRow;
        } else if (vs == api::kOk) {
            pick = &viewRow;
        } else if (ts == api::kOk) {
            pick = &tableRow;
        }
        const SmsAllocationRegion* row = pick != nullptr ? RegionOf(pick->Row) : nullptr;
        // The first pass ends at the last row or the volume's end, the second once it is past the
        // starting position. Without that second bound the regions already visited would be walked
        // again.
        if (row == nullptr || row->Start >= clusters || (secondPass && row->Start > position)) {
            if (secondPass || position == 0) {
                break;  // exhausted
            }
            secondPass = true;
            at = 0;
            continue;
        }
        at = row->End();
        if (!row->IsBitmap() || row->FreeClusters() == 0 ||
            (row->Flags & kRefs3RegionReserved) != 0) {
            continue;
        }
        if (tiered && ctx->Volume->GetStorageTierForRange(ctx, RANGE{row->Start, 1}) != tier) {
            continue;  // another tier's region
        }
        // The search works on a copy because masked and taken bits are written into it. Neither
        // viewRow nor tableRow is altered.
        Result st = work.Copy(pick->Row);
        if (st != api::kOk) {
            return REFS_ERROR(log, st, kSource);
        }
        SmsAllocationRegion* copy = RegionOf(work.Row);
        state->WindowFlags &= uint8_t(~kRefs3AllocStateSameRegion);
        uint64_t from = std::max(state->Position, copy->Start);
        while (remaining != 0) {
            RANGE run{};
            st = AllocateLcnsFromRegion(ctx, copy, RANGE{from, remaining}, &run, state);
            if (st != api::kOk) {
                return st;
            }
            if (run.Length == 0) {
                break;
            }
            run.Length = std::min(run.Length, remaining);
            // The run was only found, not taken, so stopping here leaves nothing to give back.
            // Zeroing remaining ends the outer loop as well.
            if (m_cachedRunCount == kRefs3CachedRunSlots) {
                remaining = 0;  // no room for another run
                break;
            }
            st = TakeRunInView(ctx, copy, run, state);
            if (st != api::kOk) {
                return st;
            }
            // The cache keeps the translated range, while positions, hints and bitmap offsets go
            // on using the real one. ToHandedOut may shorten run, so everything below must read
            // run.Length after this call.
            RANGE handed{};
            st = ToHandedOut(ctx, &run, &handed);
            if (st != api::kOk) {
                return st;
            }
            // Only requests without a start of their own move the shared hint. It also stays where
            // it was when the run reaches the region's end.
            if (!hinted && run.Start + run.Length != copy->End()) {
                m_nextHint = run.Start + run.Length;
            }
            m_cachedRuns[m_cachedRunCount++] = handed;
            m_cachedClusters += uint32_t(run.Length);
            if (run.Length % n != 0) {
                state->ResultFlags |= kRefs3AllocStateUnaligned;
            }
            remaining -= run.Length;
            state->Position = run.Start + run.Length;
            if (n + m_cachedRunCount > kRefs3CachedRunSlots) {
                // Few slots left: only the page being filled is completed.
                remaining = remaining % n;
            }
            const uint64_t offset = run.Start - copy->Start;
            // The taken bits are set in the copy too, because the view's row is a separate one and
            // the next round would otherwise find the same run again.
            SetBits(copy->Bitmap(), offset, run.Length);
            // FreeCount does not include the masking, so it can stay above 0 with no clear bit
            // left; the empty run returned above ends the loop in that case.
            copy->FreeCount =
                uint16_t(copy->FreeCount > run.Length ? copy->FreeCount - run.Length : 0);
            if (copy->FreeCount == 0) {
                break;
            }
            state->WindowFlags |= kRefs3AllocStateSameRegion;
            from = run.Start + run.Length;
        }
    }
    return api::kOk;
}

// Takes clusters from the parent allocator and adds them to this allocator as bitmap regions. It
// hands nothing out itself: the caller has to search again. If a region cannot be created, the
// status is returned at once and the remaining runs are not added.
Result CmsAllocatorBase::GrowFromParent(CmsTrCtx* ctx, uint64_t missing, uint32_t flags,
                                        TIER_MEDIA_TYPE tier) {
    const uint64_t n = m_clustersPerPage;
    // The amount is the largest of one percent of this allocator's clusters, the missing clusters
    // and the parent's allocation size, rounded up to whole pages. With 50000 clusters, 4 missing,
    // a parent size of 64 and pages of 16, that is 500, rounded to 512.
    uint64_t amount = std::max<uint64_t>(m_summary.TotalClusters / 100, missing);
    amount = std::max<uint64_t>(amount, m_parent->GetTableAllocationSize());
    amount = (amount + n - 1) / n * n;
    RANGE runs[kRefs3MaxAllocationRuns] = {};
    Result st = m_parent->AllocateLcns(ctx, runs, RANGE{0, amount}, flags & kRefs3AllocMetadata,
                                       tier, nullptr);
    if (st != api::kOk) {
        return st;
    }
    if (TotalOf(runs) == 0) {
        return api::kNtDiskFull;
    }
    // Stamped well before now, so the recently-freed check does not apply.
    const uint16_t plusOne = CurrentStamp(ctx);
    // The result is a distance of 3, just past the limit of 2 in AllocateLcnsFromRegion. A current
    // stamp of 10 gives 7. A current stamp of 2 gives 65534, whose wrapped difference of 4 is
    // lowered to 3 there, hence the extra step for small values.
    const uint16_t stamp = uint16_t(plusOne - (plusOne <= 2 ? 4 : 3));
    CmsAvlTable* view = IsViewInUse() ? &m_view : nullptr;
    for (const RANGE& run : runs) {
        if (run.Length == 0) {
            break;
        }
        st = CmsRegionFactory::CreateRegion(ctx, m_table, view, this, run, kRefs3RegionBitmap, 0,
                                            nullptr, &stamp, nullptr, nullptr);
        if (st != api::kOk) {
            return st;
        }
    }
    return api::kOk;
}

// Translates a run just taken into the addresses callers receive. Container and global allocators,
// and volumes without a container object, hand out the real range unchanged. On success run and
// handed have equal lengths.
Result CmsAllocatorBase::ToHandedOut(CmsTrCtx* ctx, RANGE* run, RANGE* handed) {
    *handed = *run;
    CmsVolumeContainer* container =
        IsContainerAllocator() || IsGlobal() ? nullptr : ctx->Volume->GetVolumeContainer();
    if (container == nullptr) {
        return api::kOk;
    }
    // The small allocator hands out container clusters: a run is cut at
    // its container's end and the rest goes back.
    Result st = container->RealRangeToContainerRange(ctx, *run, handed, false, nullptr);
    // An empty or longer translation is treated as corruption: the first would add no clusters,
    // the second would hand out clusters that were not taken.
    if (st == api::kOk && (handed->Length == 0 || handed->Length > run->Length)) {
        st = api::kNtCorruptTable;
    }
    if (st != api::kOk) {
        RANGE back = *run;
        AllocateFreeSimple(ctx, &back, false, false, true, nullptr, nullptr, false, nullptr);
        *handed = RANGE{0, 0};
        return REFS_ERROR(ctx->Volume->GetLog(), st, kSource);
    }
    if (handed->Length < run->Length) {
        // If a run of 32 clusters at 1000 has only 20 in its container, {1020,12} is freed and run
        // shrinks to 20. SearchChild then marks just those 20 as used and can find the other 12 in
        // its next round.
        RANGE back{run->Start + handed->Length, run->Length - handed->Length};
        st = AllocateFreeSimple(ctx, &back, false, false, true, nullptr, nullptr, false, nullptr);
        if (st != api::kOk) {
            return st;
        }
        run->Length = handed->Length;
    }
    // The descent of the new page finds its container cached.
    container->PopulateContainerCache(ctx, handed->Start);
    return api::kOk;
}

// The reverse of ToHandedOut for clusters that were cached but not consumed. A range is translated
// and freed one container at a time, and 64 pieces bound the loop on damaged data. An error in the
// middle leaves the earlier pieces freed.
Result CmsAllocatorBase::FreeHandedOut(CmsTrCtx* ctx, RANGE run) {
    CmsVolumeContainer* container =
        IsContainerAllocator() || IsGlobal() ? nullptr : ctx->Volume->GetVolumeContainer();
    if (container == nullptr) {
        return AllocateFreeSimple(ctx, &run, false, true, true, nullptr, nullptr, false, nullptr);
    }
    uint32_t steps = 0;
    while (run.Length != 0) {
        if (++steps > 64) {
            return REFS_ERROR(ctx->Volume->GetLog(), api::kNtCorruptTable, kSource);
        }
        // The container stays pinned while its clusters go back.
        RANGE real{};
        Result st = container->PinContainerRangeForRead(ctx, run, &real, nullptr, 1, nullptr);
        if (st != api::kOk) {
            return st;
        }
        // The number is taken before run.Start moves on, so each unpin names the container that
        // was pinned. Every path after a successful pin has to pass an unpin.
        const uint64_t number = container->ContainerNumberOf(run.Start);
        if (real.Length == 0 || real.Length > run.Length) {
            container->UnpinContainer(nullptr, ctx, number, nullptr);
            return REFS_ERROR(ctx->Volume->GetLog(), api::kNtCorruptTable, kSource);
        }
        // The free gets its own copy, so run advances by the translated length whatever the call
        // does to its argument.
        RANGE work = real;
        st = AllocateFreeSimple(ctx, &work, false, true, true, nullptr, nullptr, false, nullptr);
        container->UnpinContainer(nullptr, ctx, number, nullptr);
        if (st != api::kOk) {
            return st;
        }
        run.Start += real.Length;
        run.Length -= real.Length;
    }
    return api::kOk;
}

// Serves a request from the cached batch if it fits, otherwise gives back the rest, searches for a
// new batch and grows from the parent once if needed. Both ways end in FormatUndo, which settles
// the action and the undo record. On success the total of runs can be below request.Length when
// the pieces do not fit the entries; on failure all entries are zero.
Result CmsAllocatorBase::AllocateLcns(CmsTrCtx* ctx, RANGE runs[kRefs3MaxAllocationRuns],
                                      const RANGE& request, uint32_t flags, TIER_MEDIA_TYPE tier,
                                      uint64_t*) {
    for (uint32_t i = 0; i < kRefs3MaxAllocationRuns; ++i) {
        runs[i] = RANGE{0, 0};
    }
    if (ctx == nullptr || ctx->Volume == nullptr || m_table == nullptr || request.Length == 0 ||
        request.Length > 0xFFFFFFFFull) {
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = ctx->Volume->GetLog();
    if ((flags & kRefs3AllocUnbacked) != 0) {
        // Reservation-only requests are the global allocator's.
        return REFS_ERROR(log, api::kNtNotSupported, kSource);
    }
    if (m_nestedAllocations >= kRefs3MaxNestedAllocations) {
        return REFS_ERROR(log, api::kNtNoMemory, kSource);
    }
    // The undo record is obtained before the lock and before any bit changes, so running out of
    // memory here leaves nothing to reverse.
    SmsUndoRecord* undo =
        ctx->AllocateUndo(m_table, kRefs3UndoAllocateClusters, sizeof(SmsAllocationUndo), 0);
    if (undo == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    SmsAllocLocalState state{};
    state.ReservationClusters = request.Length;
    Result st = LockTableAllocator(ctx);
    if (st != api::kOk) {
        if (!IsRefs3UndoMarker(undo)) {
            ctx->FreeUndoRecord(undo);
        }
        return st;
    }
    ++m_nestedAllocations;
    SmsTopLevelAction* action = nullptr;
    bool switched = false;
    // The sum is formed in 64 bits, as the length can be up to 0xFFFFFFFF. With 255 cached and 250
    // consumed, a request for 4 is served here; one for 8 is not, and the 5 left over go back
    // first.
    if (m_cachedRunCount != 0 && uint64_t{m_cachedConsumed} + request.Length <= m_cachedClusters) {
        const uint64_t placed = FillFromCachedRuns(m_cachedConsumed, request.Length, runs);
        m_cachedConsumed += uint32_t(placed);
        state.WindowFlags |= kRefs3AllocStateFromCache;
    } else {
        // The unconsumed rest of the last batch goes back before a new one:
        // emptying the cache alone would leave those clusters allocated.
        st = FreePreAllocatedLcns(ctx);
        // A call that finds the view in use, such as one nested in another allocation, neither
        // switches it nor starts an action, and it searches for just what was requested.
        if (st == api::kOk && !IsViewInUse()) {
            switched = SwitchViewOn();
            state.WindowFlags |= kRefs3AllocStateBatch;
            if ((ctx->Flags & kRefs3CtxInAllocation) == 0) {
                st = ctx->BeginTopLevelAction(false, &action);
                // The context flag and the guard bit are set together, and only once the action
                // exists. FormatUndo clears the context flag by the guard bit, so a nested call
                // cannot clear it for the outer one.
                if (st == api::kOk) {
                    ctx->Flags |= kRefs3CtxInAllocation;
                    state.PassFlags |= kRefs3AllocStateAction | kRefs3AllocStateGuard;
                }
            }
        }
        uint64_t length = request.Length;
        if (switched && m_summary.FreeClusters > request.Length &&
            (ctx->Flags & kRefs3AllocNoBatchCtxFlags) == 0 && !m_givingBatchBack) {
            const uint64_t n = m_clustersPerPage;
            // The batch is cut to whole pages: with 16 clusters per page, 255 becomes 240. If
            // fewer free clusters than a page are left this yields 0, and the next line raises it
            // to the request.
            length = std::min<uint64_t>(m_summary.FreeClusters, kRefs3BatchClusters) / n * n;
            length = std::max<uint64_t>(length, request.Length);
        }
        // Growth adds regions; the search then runs once more over them.
        for (uint32_t attempt = 0; st == api::kOk && attempt < 2; ++attempt) {
            EmptyCachedRuns();
            st = SearchChild(ctx, &state, request, length, flags, tier);
            if (st != api::kOk || m_cachedClusters >= request.Length) {
                break;
            }
            // What the search found is not enough for the request.
            const uint64_t n = m_clustersPerPage;
            uint64_t missing = m_cachedClusters != 0 ? request.Length - m_cachedClusters : n;
            // The whole request is asked for, not the difference, because the partial find is
            // given back on the next line.
            missing = std::max<uint64_t>(missing, request.Length);
            st = FreePreAllocatedLcns(ctx);
            if (st != api::kOk) {
                break;
            }
            if (ctx->Volume->GetTierCount() >= 2 && (flags & kRefs3AllocNoTierFallback) == 0 &&
                tier != TierMediaAny) {
                st = api::kNtNoMoreMatches;
            } else if (attempt == 0 && m_parent != nullptr) {
                // Not only while a new volume's allocators are set up: a
                // child that runs dry on a volume with free space would
                // answer a full disk for every table change.
                st = GrowFromParent(ctx, missing, flags, tier);
                continue;
            } else {
                st = api::kNtDiskFull;
            }
            break;
        }
        if (st == api::kOk && m_cachedClusters < request.Length) {
            st = api::kNtDiskFull;
        }
        if (st == api::kOk) {
            if ((state.ResultFlags & kRefs3AllocStateUnaligned) != 0 && m_cachedRunCount >= 2) {
                ReorderCachedRuns();
            }
            // This comes after the reordering, as the first clusters of the new batch are consumed
            // here and the run order is fixed from then on.
            const uint64_t placed = FillFromCachedRuns(0, request.Length, runs);
            m_cachedConsumed = uint32_t(placed);
        }
    }
    if (st == api::kOk && TotalOf(runs) == 0) {
        st = api::kNtDiskFull;
    }
    if (st != api::kOk && action == nullptr &&
        (state.WindowFlags & kRefs3AllocStateFromCache) == 0) {
        // Without an action to roll back, runs a failed search took in the
        // view go back now.
        FreePreAllocatedLcns(ctx);
    }
    // Called on failure as well, since it also releases the action, frees an unused undo record
    // and clears the context flag. Returning before it would leak all three.
    st = FormatUndo(ctx, runs, &state, undo, action, st, flags, switched);
    --m_nestedAllocations;
    UnlockTableAllocator(ctx);
    if (st != api::kOk) {
        for (uint32_t i = 0; i < kRefs3MaxAllocationRuns; ++i) {
            runs[i] = RANGE{0, 0};
        }
    }
    return st;
}

// Closes an allocation in a fixed order: the view step, the action, the undo record, the context
// flag, the reservation. The status can turn into a failure in the first two, so the record is
// decided on only after them. The returned status replaces the caller's.
Result CmsAllocatorBase::FormatUndo(CmsTrCtx* ctx, RANGE runs[kRefs3MaxAllocationRuns],
                                    SmsAllocLocalState* state, SmsUndoRecord* undo,
                                    SmsTopLevelAction* action, Result status, uint32_t flags,
                                    bool viewSwitchedOn) {
    const bool fromCache = (state->WindowFlags & kRefs3AllocStateFromCache) != 0;
    if (!IsGlobal() && viewSwitchedOn) {
        status = EndViewStep(ctx, true, status);
    }
    SmsAllocationUndo payload{};
    for (uint32_t i = 0; i < kRefs3MaxAllocationRuns; ++i) {
        payload.Runs[i] = runs[i];
    }
    payload.NoTranslate = (flags & kRefs3AllocNoTranslate) != 0 ? 1 : 0;
    payload.ContainerFlag = (flags & kRefs3AllocSpecialTable) != 0 ? 1 : 0;
    payload.ReservationOnly = (flags & kRefs3AllocUnbacked) != 0 ? 1 : 0;
    payload.Allocator = this;
    payload.Total = TotalOf(runs);
    if (action != nullptr) {
        if (status != api::kOk) {
            ctx->AbortTopLevelAction(action);
        } else {
            // A failed commit counts as a failed allocation, so the branch below must test status
            // after this point.
            Result committed = ctx->CommitTopLevelAction(action);
            if (committed != api::kOk) {
                status = committed;
            }
        }
        ctx->ReleaseTopLevelAction(action);
    }
    bool formatted = false;
    if (status != api::kOk) {
        // The new batch is dropped from the cache after a failure, or later requests would be
        // served clusters this call no longer holds. A batch from an earlier call is kept.
        if (!fromCache) {
            EmptyCachedRuns();
        }
        // Clusters served from the cache were taken by an earlier call, so ending this one does
        // not return them; the undo record has to describe them even on failure.
        if (payload.Total != 0 && (fromCache || IsGlobal())) {
            ctx->FormatUndoRecord(undo, nullptr, &payload);
            formatted = true;
        }
    } else {
        if (IsGlobal() && (flags & kRefs3AllocMetadata) != 0) {
            // MetadataCounted notes in the payload that the count was raised by this allocation.
            m_summary.MetadataClusters += payload.Total;
            payload.MetadataCounted = 1;
            m_summaryChanged = true;
        }
        if (IsGlobal() && (state->ResultFlags & kRefs3AllocStateReservationLeft) == 0) {
            // The request's own reservation goes back below; one drawing
            // on the reserve takes its clusters off it (floored at 0). A
            // reserving request is counted by the global allocator itself.
            if ((flags & kRefs3AllocUnbacked) != 0) {
                payload.ReservationWord |= kRefs3AllocUndoToReserved;
            } else if ((flags & kRefs3AllocFromReserved) != 0) {
                uint64_t& reserved = m_summary.ReservedClusters;
                // With 100 reserved, an allocation of 30 leaves 70; with 20 reserved it leaves 0
                // instead of wrapping to a huge unsigned value.
                reserved = reserved > payload.Total ? reserved - payload.Total : 0;
                payload.ReservationWord |= kRefs3AllocUndoFromReserved;
                m_summaryChanged = true;
            }
        }
        ctx->FormatUndoRecord(undo, nullptr, &payload);
        formatted = true;
    }
    // The record must end up either formatted or freed. A marker is not a record of its own and
    // must not be freed.
    if (!formatted && !IsRefs3UndoMarker(undo)) {
        ctx->FreeUndoRecord(undo);
    }
    if ((state->PassFlags & kRefs3AllocStateGuard) != 0) {
        ctx->Flags &= ~kRefs3CtxInAllocation;
    }
    if (state->ReservationFlags != 0) {
        SmsReservationRecord record{state->ReservationClusters, state->ReservationFlags};
        ctx->Volume->ProcessReservationUndo(&record);
        state->ReservationFlags = 0;
    }
    return status;
}

// Frees the part of the cached batch that was not handed out yet and leaves the consumed part
// allocated. It is also called by AllocateLcns with the allocator already locked; the lock is
// taken once more here and released on the way out.
Result CmsAllocatorBase::FreePreAllocatedLcns(CmsTrCtx* ctx) {
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (m_cachedRunCount == 0 || m_cachedConsumed >= m_cachedClusters) {
        EmptyCachedRuns();
        return api::kOk;
    }
    Result st = LockTableAllocator(ctx);
    if (st != api::kOk) {
        return st;
    }
    Result first = api::kOk;
    // The cache is emptied before anything is freed: a free that copies an
    // allocator page allocates, and must not be served the clusters being
    // given back; such an allocation takes what it asks, no batch, and what
    // it leaves cached goes back too.
    const bool nested = m_givingBatchBack;
    m_givingBatchBack = true;
    // Another round is needed only if the frees left new clusters in the cache; eight rounds bound
    // this.
    for (uint32_t round = 0; round < 8 && m_cachedRunCount != 0; ++round) {
        RANGE cached[kRefs3CachedRunSlots] = {};
        const uint32_t count = m_cachedRunCount;
        for (uint32_t i = 0; i < count; ++i) {
            cached[i] = m_cachedRuns[i];
        }
        uint64_t skip = m_cachedConsumed;
        EmptyCachedRuns();
        for (uint32_t i = 0; i < count; ++i) {
            RANGE run = cached[i];
            // With runs of 10 and 6 and 12 consumed, the first run is passed over and the second
            // is freed from its third cluster on, 4 clusters long.
            if (skip >= run.Length) {
                skip -= run.Length;
                continue;
            }
            run.Start += skip;
            run.Length -= skip;
            skip = 0;
            st = FreeHandedOut(ctx, run);
            // The remaining runs are freed even after an error, because the cache is already empty
            // and nothing else remembers them. The first error is the one reported.
            if (st != api::kOk && first == api::kOk) {
                first = st;
            }
        }
    }
    m_givingBatchBack = nested;
    UnlockTableAllocator(ctx);
    return first;
}

// Finds a region with free clusters in the table, going upwards from lcn and wrapping once to the
// start, and leaves its row in row. The view is not consulted and recently freed clusters are not
// masked. kNtDiskFull means no such region was found; row may then hold the last region looked at.
Result CmsAllocatorBase::SearchRegionFromLcn(CmsTrCtx* ctx, uint64_t lcn, CmsMatchAllCursor*,
                                             CmsRowWithBuffer* row) {
    if (ctx == nullptr || row == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = ctx->Volume->GetLog();
    uint64_t at = lcn;
    // A search from 0 covers the table in one pass, so it counts as wrapped from the start.
    bool wrapped = lcn == 0;
    uint64_t steps = 0;
    for (;;) {
        if (++steps > kMaxSearchSteps) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        Result st = FindRowAfter(ctx, m_table, at, row);
        if (st == api::kNtNotFound) {
            if (wrapped) {
                return api::kNtDiskFull;
            }
            wrapped = true;
            at = 0;
            continue;
        }
        if (st != api::kOk) {
            return st;
        }
        if (!IsValidRegionRow(row->Row)) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        const SmsAllocationRegion* r = RegionOf(row->Row);
        // After the wrap, regions starting at or behind lcn belong to the first pass, so the
        // search ends there.
        if (wrapped && lcn != 0 && r->Start >= lcn) {
            return api::kNtDiskFull;
        }
        if (r->FreeClusters() != 0) {
            return api::kOk;
        }
        at = r->End();
    }
}

}  // namespace VOZD
