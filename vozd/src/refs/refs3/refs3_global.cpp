// The global allocator: the volume's clusters, its hybrid table and its
// repair.
#include "vozd/src/refs/refs3/refs3_global.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs3/refs3_alloc_internal.h"
#include "vozd/src/refs/refs3/refs3_analyzer.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cachedruns.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_deletequeue.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_region.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

using namespace alloc_detail;

namespace {

// Transaction flags of the reservation step.
constexpr uint32_t kCtxNoReservation = 0x800000;
// Outranks kCtxReservationByCaller in Reserve: with ctx->Flags 0x1200000 both masks match and the
// reservation is made, while 0x200000 alone leaves it to the caller.
constexpr uint32_t kCtxForceReservation = 0x1000000;
// A mask of three bits, of which one is enough to match. Reserve tests it with != 0, so do not
// turn that test into an equality.
constexpr uint32_t kCtxReservationByCaller = 0x42200000;
// Set by AllocateLcns together with kRefs3CtxInAllocation, and taken off again by the same call
// once its undo record is formatted.
constexpr uint32_t kCtxGlobalAllocation = 0x1000;
// Volume option: tiering (only with two or more tiers).
constexpr uint32_t kOptionTiering = 0x80000;
// A corrupt page is triaged and the step retried at most this often.
constexpr uint32_t kMaxCorruptRetries = 4;
// The transaction's log replay also turns the range checks off.
constexpr uint32_t kRefs3CtxNoAllocationChecks = kRefs3CtxRedo;
// Rows a single search or walk looks at before it gives up.
constexpr uint64_t kMaxWalkSteps = uint64_t{1} << 22;

// Runs must be packed from the front, because the first empty one ends the sum: lengths 5, 3, 0, 7
// give 8, not 15. AllocateLcns fills the array in that order and clears it beforehand.
uint64_t TotalOf(const RANGE runs[kRefs3MaxAllocationRuns]) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < kRefs3MaxAllocationRuns && runs[i].Length != 0; ++i) {
        total += runs[i].Length;
    }
    return total;
}

// The end is exclusive, so {10, 5} ends at 15. The sum can wrap for a huge length; callers that
// take ranges from outside therefore also test for an end below the start.
uint64_t EndOf(const RANGE& r) {
    return r.Start + r.Length;
}

}  // namespace

CmsGlobalAllocator::CmsGlobalAllocator(api::IBaseMemoryManager* mm, CFileSystemRefs* volume,
                                       uint64_t regionClusters, uint32_t clustersPerPage)
    : CmsAllocatorBase(mm, nullptr, false, true, regionClusters, clustersPerPage),
      m_volume(volume) {}

CmsGlobalAllocator::~CmsGlobalAllocator() = default;

// The log belongs to the volume and is looked up anew on each call. An allocator built without a
// volume yields null here, and that null is what the error paths hand to REFS_ERROR.
api::IBaseLog* CmsGlobalAllocator::Log() const {
    return m_volume != nullptr ? m_volume->GetLog() : nullptr;
}

// ---- rows of the view and the table ----

Result CmsGlobalAllocator::NextRow(CmsTrCtx* ctx, uint64_t lcn, bool viewToo, CmsRowWithBuffer* out,
                                   bool* fromView) {
    *fromView = false;
    // The table's row goes into its own buffer, because out may already hold the view's row and
    // the two have to be compared before one is chosen.
    CmsRowWithBuffer tableRow(m_pMM);
    Result vs = api::kNtNotFound;
    bool viewHolds = false;
    if (viewToo && IsViewInUse()) {
        vs = FindRowHolding(ctx, &m_view, lcn, out);
        viewHolds = vs == api::kOk;
        if (vs == api::kNtNotFound) {
            vs = FindRowAfter(ctx, &m_view, lcn, out);
        }
        // Finding nothing in the view is no failure, it just leaves the answer to the table. A
        // real error must stop here, or a stale table row would be returned in place of the view's
        // newer one.
        if (vs != api::kOk && vs != api::kNtNotFound && vs != api::kNtNoMoreMatches) {
            return vs;
        }
        if (vs == api::kOk && !IsValidRegionRow(out->Row)) {
            return REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
        }
    }
    Result ts = FindRowHolding(ctx, m_table, lcn, &tableRow);
    if (ts == api::kNtNotFound) {
        ts = FindRowAfter(ctx, m_table, lcn, &tableRow);
    }
    // The end of the table can be reported in two ways. Folding them into one lets callers test
    // for kNtNotFound alone.
    if (ts == api::kNtNoMoreMatches) {
        ts = api::kNtNotFound;
    }
    if (ts != api::kOk && ts != api::kNtNotFound) {
        return ts;
    }
    if (ts == api::kOk && !IsValidRegionRow(tableRow.Row)) {
        return REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
    }
    // A view row holding lcn wins outright. Otherwise both rows lie behind lcn and the nearer one
    // wins, unless they overlap. With a view row starting at 200, a table row 100..150 is returned
    // first and the view row comes on a later call; a table row 100..250 reaches into the view row
    // and gives way to it.
    if (vs == api::kOk) {
        // The view's copy stands for the table's row of the same place; a
        // table row reaching into a view row is an older form of it.
        const SmsAllocationRegion* v = RegionOf(out->Row);
        if (viewHolds || ts != api::kOk || v->Start <= RegionOf(tableRow.Row)->Start ||
            RegionOf(tableRow.Row)->End() > v->Start) {
            *fromView = true;
            return api::kOk;
        }
    }
    if (ts != api::kOk) {
        return api::kNtNotFound;
    }
    // fromView is still false at this point, which tells the caller that the row has no
    // counterpart in the view at this place and must be populated there before it is changed.
    return out->Copy(tableRow.Row);
}

Result CmsGlobalAllocator::AllocateFreeRangeRegion(CmsTrCtx* ctx, RANGE* range, bool wholeRegion,
                                                   SmsAllocationRegion* region, const CmsKey* key,
                                                   bool allocate, bool keepBits,
                                                   SmsAllocLocalState* state) {
    // m_view is a member and so exists even when it is not in use. Whether its address or null is
    // passed is what tells the factory which of the two applies.
    return CmsRegionFactory::AllocateFreeRangeRegion(
        ctx, m_table, IsViewInUse() ? &m_view : nullptr, this, range, wholeRegion, region, key,
        allocate, keepBits, state);
}

Result CmsGlobalAllocator::AllocateFreeSimple(CmsTrCtx* ctx, RANGE* range, bool allocate,
                                              bool wholeRegions, bool deallocate,
                                              SmsCheckpointContext* checkpoint,
                                              SmsAllocationRegion* region, bool keepBits,
                                              SmsAllocLocalState* state) {
    // Brings the table's rows into the view before the base class changes anything, so that the
    // change lands on the view's copy. A caller that passes its own region has already chosen the
    // row to change, and the step is skipped.
    if (ctx != nullptr && range != nullptr && region == nullptr && IsViewInUse() &&
        m_table != nullptr) {
        const uint64_t end = EndOf(*range);
        uint64_t pos = range->Start;
        CmsRowWithBuffer row(m_pMM);
        // With wholeRegions the rows under the range are brought in one after the other: for
        // 100..300 over rows 64..128, 128..192 and 192..320, pos goes from 100 to 128, 192 and
        // 320. Without it, the row holding the first cluster is enough and the loop ends after one
        // round.
        for (uint64_t steps = 0; pos < end && steps < kMaxWalkSteps; ++steps) {
            Result st = PopulateViewRow(ctx, pos);
            if (st == api::kNtNotFound) {
                break;  // no row: the base answers for it
            }
            if (st == api::kOk) {
                st = FindRowHolding(ctx, &m_view, pos, &row);
            }
            if (st != api::kOk) {
                return st;
            }
            const SmsAllocationRegion* r = RegionOf(row.Row);
            // A row that ends at or before pos cannot hold it. Accepting such a row would leave
            // pos standing still or send it backwards.
            if (r->End() <= pos) {
                return REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
            }
            pos = r->End();
            if (!wholeRegions) {
                break;
            }
        }
    }
    return CmsAllocatorBase::AllocateFreeSimple(ctx, range, allocate, wholeRegions, deallocate,
                                                checkpoint, region, keepBits, state);
}

// ---- allocation ----

Result CmsGlobalAllocator::AllocateLcnsFromBitmapRegion(CmsTrCtx* ctx, SmsAllocationRegion* region,
                                                        const RANGE& request, RANGE* out,
                                                        const RANGE& window, bool wholeRun) {
    *out = RANGE{request.Start, 0};
    // The masking below edits the region's bitmap in place, so region has to be a private copy, as
    // the row buffer of SearchRun is. On a pinned view row the masked clusters would stay recorded
    // as allocated.
    const uint64_t bits = region->Length;
    // The clusters outside the window, freed lately or reserved count as
    // allocated in this copy.
    MaskOutRangeExceedingBounds(window, region, region->Bitmap());
    const RANGE whole{region->Start, region->Length};
    Result st =
        CheckRecentlyDeallocated(ctx, whole, nullptr, nullptr, region->Bitmap(), true, true);
    if (st == api::kOk) {
        st = CheckReservedRanges(ctx, whole, nullptr, nullptr, region->Bitmap());
    }
    if (st != api::kOk) {
        return st;
    }
    // The search starts at the requested cluster when the region holds it: for a region at 1000
    // and a request at 1100 the offset is bit 100. A request starting outside the region, or
    // exactly at its start, begins at bit 0.
    const uint64_t offset = request.Start > region->Start && request.Start < region->End()
                                ? request.Start - region->Start
                                : 0;
    // The first pass looks from the wanted position to the end of the region, the second from bit
    // 0, so free clusters before the position are still found. With an offset of 0 the two would
    // be the same, hence the break.
    for (const uint64_t from : {offset, uint64_t{0}}) {
        uint64_t at = from;
        uint64_t start = 0;
        uint64_t length = 0;
        while (at < bits &&
               FindClearRun(region->Bitmap(), bits, at, request.Length, &start, &length)) {
            // Without wholeRun the first clear run is taken even if it is shorter than the
            // request, and the caller collects the rest in further runs. With wholeRun a short run
            // is stepped over and the search goes on behind it.
            if (!wholeRun || length >= request.Length) {
                *out = RANGE{region->Start + start, std::min(length, request.Length)};
                return api::kOk;
            }
            at = start + length;
        }
        if (from == 0) {
            break;
        }
    }
    // Finding nothing is not an error: the result is kOk with an out of length 0, and SearchRun
    // moves on to the next row.
    return api::kOk;
}

// Finds free clusters in one row without taking them; TakeRun does that later. Bitmap rows are
// searched bit by bit in their copy. Range rows carry no bitmap, so the usable part is built up as
// a set of ranges from which the recently freed and reserved ones are cut.
Result CmsGlobalAllocator::AllocateLcnsFromRegion(CmsTrCtx* ctx, SmsAllocationRegion* region,
                                                  const RANGE& request, RANGE* out,
                                                  SmsAllocLocalState* state, bool wholeRun) {
    *out = RANGE{request.Start, 0};
    const RANGE& window = state->Window;
    if (region->IsBitmap()) {
        return AllocateLcnsFromBitmapRegion(ctx, region, request, out, window, wholeRun);
    }
    // A free range row: its part inside the window, less what was freed
    // lately and what is reserved.
    if (state->UsableRanges == nullptr) {
        // Created on the first range row and then kept in state, so that the following rows reuse
        // it. AllocateLcns frees it at the end of the whole allocation.
        state->UsableRanges = new (m_pMM) CmsRangeMap(m_pMM);
        if (state->UsableRanges == nullptr) {
            return REFS_ERROR(Log(), api::kErrNoMemory, kSource);
        }
    }
    CmsRangeMap* usable = state->UsableRanges;
    // The map still holds what the previous row left over. Without emptying it, clusters of that
    // row could be offered as part of this one.
    usable->DeleteAll();
    const uint64_t lo = std::max(region->Start, window.Start);
    const uint64_t hi = std::min(region->End(), EndOf(window));
    // The row and the window may not meet at all. Leaving here also keeps hi - lo below from
    // wrapping.
    if (lo >= hi) {
        return api::kOk;
    }
    Result st = usable->AddRange(ctx, RANGE{lo, hi - lo});
    const RANGE whole{region->Start, region->Length};
    if (st == api::kOk) {
        st = CheckRecentlyDeallocated(ctx, whole, usable, nullptr, nullptr, true, true);
    }
    if (st == api::kOk) {
        st = CheckReservedRanges(ctx, whole, usable, nullptr, nullptr);
    }
    if (st != api::kOk) {
        return st;
    }
    const uint64_t from = request.Start > lo && request.Start < hi ? request.Start : lo;
    // Two passes as for bitmaps, first from the wanted position, then from lo. Take lo 0, hi 100,
    // a usable entry 20..60 and a whole run of 35 wanted at 30: the first pass sees just 30
    // clusters from 30 on, the second sees 40 from 20 on and returns {20, 35}.
    for (const uint64_t begin : {from, lo}) {
        SmsRangeMapEntry e{};
        uint64_t at = begin;
        while (at < hi && usable->FirstAtOrAfter(ctx, at, &e) && e.Start < hi) {
            // The entry found may begin before at, so its start is moved up to the search
            // position; otherwise the result could lie before the place asked for.
            const uint64_t s = std::max(e.Start, at);
            const uint64_t n = std::min(EndOf(RANGE{e.Start, e.Length}), hi) - s;
            if (n != 0 && (!wholeRun || n >= request.Length)) {
                *out = RANGE{s, std::min(n, request.Length)};
                return api::kOk;
            }
            at = e.Start + e.Length;
        }
        if (begin == lo) {
            break;
        }
    }
    return api::kOk;
}

// Sets the flag on the view's own row, through the pinned row and not a copy. The flag just lets
// later searches skip the row, so a row missing from the view is no failure and the result is kOk
// either way. The two unmask methods take the flag off again when clusters become usable.
Result CmsGlobalAllocator::MarkRowExhausted(CmsTrCtx* ctx, uint64_t start) {
    const RegionKey key{start, 1};
    const CmsKey k = key.Key();
    CmsRow pinned;
    if (m_view.PinInIndex(ctx, &k, 0, &pinned, nullptr, nullptr) == api::kOk &&
        IsValidRegionRow(pinned)) {
        RegionOf(pinned)->Flags |= kRefs3RegionExhausted;
    }
    return api::kOk;
}

// Walks windows, and inside them rows, from position to the end of the volume and then once more
// from cluster 0. It changes no allocation; it returns the first fitting run. kOk with an empty
// out means that nothing fits these parameters, on which AllocateLcns relaxes them and asks again.
Result CmsGlobalAllocator::SearchRun(CmsTrCtx* ctx, SmsAllocLocalState* state,
                                     const SmsSearchStrategyParameters& params, uint64_t position,
                                     uint64_t length, bool wholeRun, RANGE* out) {
    *out = RANGE{0, 0};
    const uint64_t clusters = VolumeClusters(ctx);
    if (clusters == 0 || length == 0) {
        return api::kOk;
    }
    // A position at or behind the end of the volume, such as an outdated hint, starts the search
    // at cluster 0. No wrap pass is needed in that case, since the first pass already covers the
    // volume.
    const uint64_t startPosition = position < clusters ? position : 0;
    uint64_t pos = startPosition;
    // A tiered volume's tier map narrows the strategy's windows to the
    // wanted tier.
    CmsRangeMap* tiers = m_volume->GetTierCount() >= 2 && params.MediaType != TierMediaAny
                             ? m_volume->GetTierMap()
                             : nullptr;
    // Puts the next window for a search at or after at into state->Window and returns false when
    // there is none. The strategy proposes a stretch, or the whole volume without a strategy, and
    // on a tiered volume this is cut down to its first part in the wanted tier.
    auto nextWindow = [&](uint64_t at) -> bool {
        for (uint64_t rounds = 0; rounds < kMaxWalkSteps; ++rounds) {
            RANGE w{0, clusters};
            if (m_strategy != nullptr) {
                uint64_t lcn = at;
                const Result st = m_strategy->FindNextRange(ctx, lcn, &w, params, 0);
                if (st != api::kOk || w.Length == 0) {
                    return false;
                }
            }
            if (w.Start >= clusters) {
                return false;
            }
            // Clips a window that reaches past the last cluster. The second test catches an end
            // that wrapped round to a small number, which the first test would let through.
            if (EndOf(w) > clusters || EndOf(w) < w.Start) {
                w.Length = clusters - w.Start;
            }
            if (tiers == nullptr) {
                state->Window = w;
                return true;
            }
            const uint64_t wEnd = EndOf(w);
            uint64_t p = std::max(at, w.Start);
            // Walks the tier map through the window, passing over stretches of another tier. For a
            // window 0..1000 with the wanted tier at 400..700, the result is {400, 300}; the rest
            // of the window is reached when the search asks again from 700.
            while (p < wEnd) {
                RANGE f{};
                uint64_t tier = 0;
                const bool mapped = tiers->FindMappedValueInternal(
                    ctx, RANGE{p, wEnd - p}, &f, false, nullptr, nullptr, &tier, true);
                const uint64_t fEnd = EndOf(f);
                if (mapped && tier == params.MediaType) {
                    const uint64_t s = std::max(f.Start, p);
                    const uint64_t e = std::min(fEnd, wEnd);
                    if (s < e) {
                        state->Window = RANGE{s, e - s};
                        return true;
                    }
                }
                // The map reported a stretch that does not move p forward. Leaving the loop avoids
                // looking at the same place forever.
                if (fEnd <= p) {
                    break;
                }
                p = fEnd;
            }
            // Nothing of the tier in this window: the next one.
            if (wEnd >= clusters || wEnd <= at) {
                // An end that is not beyond at would make the strategy return the same window
                // again, and an end at the volume's last cluster leaves nothing to look at.
                return false;
            }
            at = wEnd;
        }
        return false;
    };
    if (!nextWindow(pos)) {
        return api::kOk;
    }
    bool wrapped = false;
    CmsRowWithBuffer row(m_pMM);
    for (uint64_t steps = 0; steps < kMaxWalkSteps; ++steps) {
        if (pos < state->Window.Start) {
            pos = state->Window.Start;
        }
        if (pos >= EndOf(state->Window) || pos >= clusters) {
            // The window is done: the next one, or the wrap pass.
            const uint64_t end = EndOf(state->Window);
            // The new window counts only if it starts at or behind the end of the old one. A
            // strategy that answers with an earlier window has nothing further ahead, and
            // following it would repeat work already done.
            if (end < clusters && nextWindow(end) && state->Window.Start >= end) {
                pos = state->Window.Start;
                continue;
            }
            if (wrapped || startPosition == 0) {
                return api::kOk;
            }
            // The second pass covers what lies before the start. For a start at 5000 of 8000
            // clusters, the first pass runs over 5000..8000 and the second from 0 until a row
            // begins behind 5000. The flag is set before the window is fetched, so a second wrap
            // cannot happen.
            wrapped = true;
            pos = 0;
            if (!nextWindow(0)) {
                return api::kOk;
            }
            continue;
        }
        bool fromView = false;
        Result st = NextRow(ctx, pos, true, &row, &fromView);
        // No row from here on means that the rest is allocated. Jumping to the end of the window
        // hands the decision about a next window or the wrap to the branch above.
        if (st == api::kNtNotFound) {
            pos = EndOf(state->Window);
            continue;
        }
        if (st != api::kOk) {
            return st;
        }
        SmsAllocationRegion* r = RegionOf(row.Row);
        // Rows that begin behind the start were visited in the first pass. The row that holds the
        // start position is looked at again, since it can begin before it.
        if (wrapped && r->Start > startPosition) {
            return api::kOk;
        }
        if (r->Start >= EndOf(state->Window)) {
            pos = r->Start;
            continue;
        }
        const uint64_t rowEnd = r->End();
        // Rows that are full or reserved have nothing to give. The exhausted flag is honoured just
        // for view rows, as MarkRowExhausted sets it nowhere else. The step of at least one
        // cluster keeps the walk moving even over a row that ends at or before pos.
        if (r->FreeClusters() == 0 || (r->Flags & kRefs3RegionReserved) != 0 ||
            (fromView && (r->Flags & kRefs3RegionExhausted) != 0) || rowEnd <= pos) {
            pos = std::max(rowEnd, pos + 1);
            continue;
        }
        const RANGE request{pos, length};
        RANGE found{};
        st = AllocateLcnsFromRegion(ctx, r, request, &found, state, wholeRun);
        if (st != api::kOk) {
            return st;
        }
        if (found.Length != 0) {
            *out = found;
            return api::kOk;
        }
        // A row is marked only when the window covers all of it. With a window 0..1000 and a row
        // 900..1412, the clusters from 1000 on were not offered to this search and may still serve
        // another one.
        if (fromView && r->Start >= state->Window.Start && rowEnd <= EndOf(state->Window)) {
            MarkRowExhausted(ctx, r->Start);
        }
        // Continues at the end of the row or of the window, whichever comes first, so that the
        // part of a row belonging to the next window is not lost. The check below again forces at
        // least one cluster of progress.
        pos = std::min(rowEnd, EndOf(state->Window));
        if (pos <= request.Start) {
            pos = request.Start + 1;
        }
    }
    // A walk that uses up its step budget is taken as a sign of rows that lead in circles and is
    // reported as corruption, not as a full disk.
    return REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
}

// Turns a run found by SearchRun into an allocated one: the row enters the view, its clusters are
// marked there, and the container's own count follows. The run must still be free at that moment,
// so search and take belong under one hold of the allocator lock.
Result CmsGlobalAllocator::TakeRun(CmsTrCtx* ctx, const RANGE& run, uint32_t flags,
                                   SmsAllocLocalState* state) {
    // The table's row enters the view before it changes.
    Result st = PopulateViewRow(ctx, run.Start);
    if (st != api::kOk) {
        return st;
    }
    RANGE work = run;
    // state lives on for further runs of the same allocation, so the check-for-clear flag is
    // switched on for this one change and the former flags are put back whatever the outcome.
    const uint8_t saved = state->PassFlags;
    state->PassFlags |= kRefs3AllocStateCheckClear;
    st = AllocateFreeSimple(ctx, &work, true, false, (flags & kRefs3AllocSpecialTable) != 0,
                            nullptr, nullptr, false, state);
    state->PassFlags = saved;
    // work comes back holding what was really changed, and is compared with the untouched run. A
    // shorter result means that the search and the row disagree about what is free.
    if (st == api::kOk && work.Length != run.Length) {
        // Fewer clusters changed than the search found free.
        st = api::kNtCorruptTable;
    }
    CmsVolumeContainer* container = m_volume->GetVolumeContainer();
    if (st == api::kOk && container != nullptr && (flags & kRefs3AllocNoTranslate) == 0) {
        st = container->AllocateDeallocateRange(ctx, run, true, true);
    }
    return st;
}

// Translates real clusters into the container addresses that callers store. A volume without a
// container table uses the real clusters as they are.
Result CmsGlobalAllocator::ToContainerRange(CmsTrCtx* ctx, const RANGE& real, RANGE* container) {
    CmsVolumeContainer* table = m_volume->GetVolumeContainer();
    if (table == nullptr) {
        *container = real;
        return api::kOk;
    }
    // A slot without a container gets one; the range is cut to it.
    return table->RealRangeToContainerRange(ctx, real, container, true, nullptr);
}

Result CmsGlobalAllocator::Reserve(CmsTrCtx* ctx, uint64_t length, uint32_t flags,
                                   SmsAllocLocalState* state, bool* reserved) {
    *reserved = false;
    const uint32_t ctxFlags = ctx->Flags;
    // The order of the two tests matters. The no-reservation flag wins over the others; after it,
    // the force flag overrides the bits that leave the reservation to the caller.
    if ((ctxFlags & kCtxNoReservation) != 0) {
        return api::kOk;
    }
    if ((ctxFlags & kCtxForceReservation) == 0 && (ctxFlags & kCtxReservationByCaller) != 0) {
        state->ResultFlags |= kRefs3AllocStateReservationLeft;
        return api::kOk;
    }
    SmsReservationRecord record{0, 0};
    uint64_t clusters = length;
    const Result st = m_volume->ReserveForFailableOperationSlow(
        ctx, clusters, (flags & kRefs3AllocUnbacked) != 0, &record, false,
        (flags & kRefs3AllocFromReserved) != 0);
    if (st != api::kOk) {
        return st;
    }
    // Amount and flags are kept so that the reservation can be settled later: AllocateLcns passes
    // the state on to FormatUndo, while AllocateRange gives the reservation back itself through
    // ProcessReservationUndo.
    state->ReservationClusters = record.Amount;
    state->ReservationFlags = record.Flags;
    *reserved = true;
    return api::kOk;
}

void CmsGlobalAllocator::CountStatistics(const SmsSearchStrategyParameters& params,
                                         TIER_MEDIA_TYPE wanted, TIER_MEDIA_TYPE got,
                                         uint32_t runCount) {
    const TIER_MEDIA_TYPE defaultTier = m_volume->GetDefaultTier();
    // A search that ended up asking for no particular tier is counted under the default tier, so
    // the counts for other tiers hold just the searches made expressly for one of them.
    const bool inDefault = got == defaultTier || got == TierMediaAny;
    if (params.Kind == kRefs3SearchMetadata) {
        (inDefault ? m_statistics.MetadataDefaultTier : m_statistics.MetadataOtherTier) += runCount;
    } else {
        m_statistics.DataAllocations += runCount;
        (inDefault ? m_statistics.DataDefaultTier : m_statistics.DataOtherTier) += runCount;
    }
    if (wanted != got) {
        (wanted == defaultTier ? m_statistics.FallbackFromDefaultTier
                               : m_statistics.FallbackFromOtherTier) += runCount;
    }
}

void CmsGlobalAllocator::HintFromCachedRuns(CmsTrCtx* ctx,
                                            const SmsSearchStrategyParameters& params,
                                            uint64_t remaining, uint64_t* position) {
    // The caches are tried in index order and the first match decides. Caches of another kind or
    // tier are passed over, unless the search itself accepts any. When nothing matches, position
    // keeps its value and the search starts where it would have started anyway.
    for (uint32_t i = 0; i < m_cachedRuns->RunCount(); ++i) {
        const SmsCachedRun* run = m_cachedRuns->Run(i);
        CmsRangeAndCountMap* cache = m_cachedRuns->Cache(i);
        if (run == nullptr || cache == nullptr || cache->CountMap() == nullptr ||
            (params.Kind != kRefs3SearchAnywhere && run->AllocationMedia != params.Kind) ||
            (params.MediaType != TierMediaAny && run->TierMedia != params.MediaType)) {
            continue;
        }
        RANGE found{};
        if (cache->CountMap()->FindMappedValue(ctx, RANGE{*position, remaining}, &found) &&
            found.Length != 0) {
            *position = found.Start;
            ++m_statistics.CachedRunHints;
            return;
        }
    }
}

// Collects up to kRefs3MaxAllocationRuns runs by repeating search, translation and taking, all
// under the allocator lock. The result may hold fewer clusters than requested, so a caller has to
// add up the runs. An empty request or a missing transaction, volume or table is refused.
Result CmsGlobalAllocator::AllocateLcns(CmsTrCtx* ctx, RANGE runs[kRefs3MaxAllocationRuns],
                                        const RANGE& request, uint32_t flags, TIER_MEDIA_TYPE tier,
                                        uint64_t* hint) {
    // Cleared ahead of the argument check, so that the caller finds empty runs and not leftovers
    // when the call is refused.
    for (uint32_t i = 0; i < kRefs3MaxAllocationRuns; ++i) {
        runs[i] = RANGE{0, 0};
    }
    if (ctx == nullptr || ctx->Volume == nullptr || m_volume == nullptr || m_table == nullptr ||
        request.Length == 0) {
        return REFS_ERROR(Log(), api::kNtInvalidParameter, kSource);
    }
    const bool reserveOnly = (flags & kRefs3AllocUnbacked) != 0;
    uint64_t length = request.Length;
    // A request that just sets clusters aside is cut down, not refused. The caller learns the real
    // amount from the length of runs[0].
    if (reserveOnly && length > kRefs3GlobalMaxReserveOnly) {
        length = kRefs3GlobalMaxReserveOnly;
    }
    TIER_MEDIA_TYPE media = tier;
    const bool tiered = m_volume->GetTierCount() >= 2;
    // On a tiering volume a request smaller than a region goes to the default tier, whatever tier
    // was passed in. A caller that insists on its tier sets kRefs3AllocNoTierFallback, which also
    // stops the widening to other tiers further down.
    if ((flags & kRefs3AllocNoTierFallback) == 0 &&
        (m_volume->GetVolumeOptions() & kOptionTiering) != 0 && length < GetRegionClusters()) {
        media = m_volume->GetDefaultTier();
    }
    // The undo record is obtained before the lock and before the first change. Running out of
    // memory later would leave clusters taken with no record to give them back.
    SmsUndoRecord* undo =
        ctx->AllocateUndo(m_table, kRefs3UndoAllocateClusters, sizeof(SmsAllocationUndo), 0);
    if (undo == nullptr) {
        return REFS_ERROR(Log(), api::kErrNoMemory, kSource);
    }
    SmsAllocLocalState state{};
    SmsSearchStrategyParameters params{kRefs3SearchData, media};
    if ((flags & kRefs3AllocMetadata) != 0) {
        params.Kind = kRefs3SearchMetadata;
        state.ResultFlags |= kRefs3AllocStateMetadata;
    }
    Result st = LockTableAllocator(ctx);
    if (st != api::kOk) {
        // AllocateUndo can also hand out a marker that is no real record, and a marker must not be
        // freed.
        if (!IsRefs3UndoMarker(undo)) {
            ctx->FreeUndoRecord(undo);
        }
        return st;
    }
    // From here on NextRow and AllocateFreeSimple take the view into account. Without the flag the
    // search would see just the table and offer clusters that the view already has as allocated.
    m_allocatorFlags |= kRefs3AllocatorViewInUse;
    SmsTopLevelAction* action = nullptr;
    // A nested allocation runs inside the action and the reservation of the outer one and starts
    // neither. The guard flag remembers which call set the context flags, so that an inner call
    // does not clear them for the outer one.
    if ((ctx->Flags & kRefs3CtxInAllocation) == 0) {
        st = ctx->BeginTopLevelAction(false, &action);
        if (st == api::kOk) {
            ctx->Flags |= kRefs3CtxInAllocation | kCtxGlobalAllocation;
            state.PassFlags |= kRefs3AllocStateAction | kRefs3AllocStateGuard;
            bool reserved = false;
            st = Reserve(ctx, length, flags, &state, &reserved);
        }
    }
    // The undo record keeps the real clusters: its abort frees them there.
    RANGE real[kRefs3MaxAllocationRuns] = {};
    // Nothing is searched or marked in this case. The range starting at 0 merely carries the
    // number of clusters, not a place on the volume.
    if (st == api::kOk && reserveOnly) {
        runs[0] = RANGE{0, length};
        real[0] = runs[0];
    } else if (st == api::kOk) {
        // The caller's hint comes first, then the one the strategy remembers for this kind and
        // tier, then cluster 0. Just one of the two hints is updated later: with a caller's hint,
        // the strategy's stays as it was.
        const bool callerHint = hint != nullptr;
        uint64_t position =
            callerHint ? *hint : (m_strategy != nullptr ? m_strategy->GetHintLcn(params) : 0);
        uint64_t remaining = length;
        const bool wholeRun = (flags & kRefs3AllocContiguous) != 0;
        uint32_t used = 0;
        while (remaining != 0 && used < kRefs3MaxAllocationRuns) {
            RANGE run{};
            // A cached free run of the kind and tier long enough for the
            // rest moves the search there (the search still checks it).
            if (m_cachedRuns != nullptr && params.MediaType != TierMediaSsd) {
                HintFromCachedRuns(ctx, params, remaining, &position);
            }
            // The fallbacks, in order: any tier, any band, from cluster 0.
            SmsSearchStrategyParameters p = params;
            // The relaxed parameters are copies, so that the next run starts again with the strict
            // ones. With a wanted tier, a tiered volume and a position of 5000, the four attempts
            // are: tier and band from 5000, any tier from 5000, any tier and any band from 5000,
            // and the same from 0.
            uint64_t from = position;
            for (uint32_t attempt = 0; attempt < 4; ++attempt) {
                st = SearchRun(ctx, &state, p, from, remaining, wholeRun, &run);
                if (st != api::kOk || run.Length != 0) {
                    break;
                }
                if (attempt == 0 && (flags & kRefs3AllocNoTierFallback) == 0 &&
                    p.MediaType != TierMediaAny && tiered) {
                    p.MediaType = TierMediaAny;
                } else if (p.Kind != kRefs3SearchAnywhere) {
                    // Anywhere, still in the tier when it may not change.
                    p.Kind = kRefs3SearchAnywhere;
                } else if (from != 0) {
                    from = 0;
                } else {
                    break;
                }
            }
            if (st != api::kOk) {
                break;
            }
            if (run.Length == 0) {
                st = api::kNtDiskFull;
                break;
            }
            run.Length = std::min(run.Length, remaining);
            RANGE entry = run;
            if ((flags & kRefs3AllocNoTranslate) == 0) {
                // The run is cut to the container it starts in.
                st = ToContainerRange(ctx, run, &entry);
                if (st != api::kOk) {
                    break;
                }
                // A translation may shorten the run but must not empty or lengthen it. A longer
                // one would hand the caller clusters that were not found free.
                if (entry.Length == 0 || entry.Length > run.Length) {
                    st = api::kNtCorruptTable;
                    break;
                }
                run.Length = entry.Length;
            }
            st = TakeRun(ctx, run, flags, &state);
            if (st != api::kOk) {
                break;
            }
            // The clusters are no longer free; left in the cache, they would keep drawing later
            // searches to a place already taken.
            if (m_cachedRuns != nullptr) {
                m_cachedRuns->DeleteRange(ctx, run, nullptr);
            }
            // The two arrays run in step: real holds the volume's clusters for the undo record,
            // runs the container addresses for the caller.
            real[used] = run;
            runs[used++] = entry;
            // The tier counted is the one asked for by the attempt that succeeded, not one looked
            // up from the clusters. A search widened to any tier thus counts as a fallback.
            CountStatistics(params, media, static_cast<TIER_MEDIA_TYPE>(p.MediaType), 1);
            position = EndOf(run);
            if (callerHint) {
                *hint = position;
            }
            remaining -= run.Length;
        }
        if (st == api::kOk) {
            if (TotalOf(runs) == 0) {
                st = api::kNtDiskFull;
            } else if (!callerHint && m_strategy != nullptr) {
                m_strategy->SetHintLcn(position, params);
            }
        }
    }
    // A full disk is an ordinary answer and is left out of the error log.
    if (st != api::kOk && st != api::kNtDiskFull) {
        REFS_ERROR(Log(), st, kSource);
    }
    // The runs in real are already the volume's clusters, so the no-translate flag is added for
    // the record regardless of how the caller set it. The outcome so far goes in and the returned
    // result replaces it, so the steps below depend on what FormatUndo makes of it.
    st = FormatUndo(ctx, real, &state, undo, action, st, flags | kRefs3AllocNoTranslate, false);
    if (st == api::kOk && reserveOnly) {
        // Set aside until taken; the abort of the record gives it back.
        m_summary.ReservedClusters += length;
        MarkSummaryChanged();
    }
    if ((state.PassFlags & kRefs3AllocStateGuard) != 0) {
        ctx->Flags &= ~kCtxGlobalAllocation;
    }
    UnlockTableAllocator(ctx);
    if (state.UsableRanges != nullptr) {
        state.UsableRanges->DeleteAll();
        delete state.UsableRanges;
    }
    // Judged after FormatUndo, so that a caller never sees runs together with a failure.
    if (st != api::kOk) {
        for (uint32_t i = 0; i < kRefs3MaxAllocationRuns; ++i) {
            runs[i] = RANGE{0, 0};
        }
    }
    return st;
}

Result CmsGlobalAllocator::FreeLcns(CmsTrCtx* ctx, const RANGE* ranges, uint32_t count,
                                    uint32_t flag, SmsCheckpointContext* checkpoint,
                                    SmsQuickIndex*) {
    if (ctx == nullptr || m_table == nullptr || m_volume == nullptr ||
        (ranges == nullptr && count != 0)) {
        return REFS_ERROR(Log(), api::kNtInvalidParameter, kSource);
    }
    const uint64_t clusters = VolumeClusters(ctx);
    // The ranges are checked in full before the lock is taken, so a bad one at the end of the list
    // is refused before the first one has been freed. The second test catches an end that wrapped.
    for (uint32_t i = 0; i < count; ++i) {
        if (EndOf(ranges[i]) > clusters || EndOf(ranges[i]) < ranges[i].Start) {
            return REFS_ERROR(Log(), api::kNtInvalidParameter, kSource);
        }
    }
    Result st = LockTableAllocator(ctx);
    if (st != api::kOk) {
        return st;
    }
    m_allocatorFlags |= kRefs3AllocatorViewInUse;
    CmsVolumeContainer* container = m_volume->GetVolumeContainer();
    for (uint32_t i = 0; i < count && st == api::kOk; ++i) {
        RANGE rest = ranges[i];
        for (uint64_t steps = 0; rest.Length != 0 && st == api::kOk; ++steps) {
            if (steps > kMaxWalkSteps) {
                st = REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
                break;
            }
            // The row holding the start in the view (a stretch without a
            // row becomes allocated rows first, then loses the part).
            SmsAllocationRegion* r = nullptr;
            st = PopulateAndPinRowInFilteredView(ctx, rest, &r, nullptr);
            if (st != api::kOk) {
                break;
            }
            if (r == nullptr || r->End() <= rest.Start || r->Start > rest.Start) {
                st = REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
                break;
            }
            // A range is freed row by row. Over rows 0..512 and 512..1024, the range 100..700
            // becomes the parts 100..512 with 412 clusters and 512..700 with 188.
            const uint64_t partEnd = std::min(r->End(), EndOf(rest));
            RANGE work{rest.Start, partEnd - rest.Start};
            // The base method is called directly, because the row has just been brought into the
            // view and the populating done by the override is not needed a second time.
            st = CmsAllocatorBase::AllocateFreeSimple(ctx, &work, false, false, flag != 0,
                                                      checkpoint, nullptr, false, nullptr);
            if (st == api::kNtRetry) {
                st = api::kOk;  // already free
            }
            if (st == api::kOk && container != nullptr) {
                st = container->AllocateDeallocateRange(
                    ctx, RANGE{rest.Start, partEnd - rest.Start}, false, flag != 0);
            }
            rest = RANGE{partEnd, EndOf(rest) - partEnd};
        }
        // The range is offered to the cache once its last part has been freed. After a failure
        // part of it may still be allocated, and it must not become a hint.
        if (st == api::kOk && m_cachedRuns != nullptr) {
            m_cachedRuns->AddRange(ctx, ranges[i]);
        }
    }
    UnlockTableAllocator(ctx);
    return st == api::kOk ? api::kOk : REFS_ERROR(Log(), st, kSource);
}

// ---- questions ----

Result CmsGlobalAllocator::RegionAtOrAfter(CmsTrCtx* ctx, uint64_t lcn, RANGE* region,
                                           uint64_t* freeClusters, uint16_t* flags) {
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    CmsRowWithBuffer row(m_pMM);
    bool fromView = false;
    // Reads the table and not the view, so changes not yet written back do not show. To walk the
    // regions, a caller passes the end of the last one as the next lcn until kNtNoMoreMatches
    // comes back.
    const Result st = NextRow(ctx, lcn, false, &row, &fromView);
    if (st != api::kOk) {
        return st == api::kNtNotFound ? api::kNtNoMoreMatches : st;
    }
    const SmsAllocationRegion* r = RegionOf(row.Row);
    *region = RANGE{r->Start, r->Length};
    *freeClusters = r->FreeClusters();
    *flags = r->Flags;
    return api::kOk;
}

// answer is set to true early and becomes false after the last part has passed, so an early
// return, including one with an error, says allocated. An empty range passes at once and gives
// false. trueState makes recent frees count as free, and reservedCounts makes reserved rows count
// as allocated.
Result CmsGlobalAllocator::IsAnyAllocated(CmsTrCtx* ctx, const RANGE& range, bool* answer,
                                          uint32_t trueState, uint32_t reservedCounts) {
    if (answer == nullptr) {
        return api::kNtInvalidParameter;
    }
    *answer = true;
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    RANGE rest = range;
    CmsRowWithBuffer row(m_pMM);
    for (uint64_t steps = 0; rest.Length != 0; ++steps) {
        if (steps > kMaxWalkSteps) {
            return REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
        }
        bool fromView = false;
        Result st =
            FindRegionContainingRange(ctx, rest, nullptr, nullptr, nullptr, &row, false, &fromView);
        if (st == api::kNtNotFound) {
            return api::kOk;  // no row: allocated
        }
        if (st != api::kOk) {
            // A damaged table cannot prove that the range is free. The question is therefore
            // answered with allocated and kOk, and not with an error.
            return st == api::kNtCorruptTable ? api::kOk : st;
        }
        SmsAllocationRegion* r = RegionOf(row.Row);
        if (r->FreeClusters() == 0) {
            return api::kOk;
        }
        if ((r->Flags & kRefs3RegionReserved) != 0 && reservedCounts != 0) {
            return api::kOk;
        }
        const uint64_t partEnd = std::min(r->End(), EndOf(rest));
        const RANGE part{rest.Start, partEnd - rest.Start};
        if (r->IsBitmap()) {
            // The frees are lifted in the row buffer and not in the view, so the mask stays in
            // force for other searches. With trueState 0 the masked clusters go on counting as
            // allocated.
            if (fromView && trueState != 0) {
                // The view masks recent frees as allocated: they are free.
                st = CheckRecentlyDeallocated(ctx, RANGE{r->Start, r->Length}, nullptr, nullptr,
                                              r->Bitmap(), true, false);
                if (st != api::kOk) {
                    return st;
                }
            }
            // Needed for bitmap rows alone. A range row that got past the free count above has no
            // finer record and is taken as free for the whole part.
            if (AnySet(r->Bitmap(), part.Start - r->Start, part.Length)) {
                return api::kOk;
            }
        }
        if ((ctx->Flags & kRefs3CtxNoAllocationChecks) == 0) {
            bool reserved = false;
            st = CheckReservedRanges(ctx, part, nullptr, &reserved, nullptr);
            if (st != api::kOk) {
                return st;
            }
            if (reserved) {
                return api::kOk;
            }
        }
        rest = RANGE{partEnd, EndOf(rest) - partEnd};
    }
    *answer = false;
    return api::kOk;
}

Result CmsGlobalAllocator::SetAllocatedLcnBitmap(CmsTrCtx* ctx, uint8_t* bitmap,
                                                 const RANGE& range) {
    // Bit 0 of the output stands for range.Start, which has to be a multiple of 8. Bits are set
    // here but not cleared, so the caller must pass a zeroed bitmap to get a plain picture of the
    // range.
    if (ctx == nullptr || bitmap == nullptr || m_table == nullptr || (range.Start & 7) != 0) {
        return REFS_ERROR(Log(), api::kNtInvalidParameter, kSource);
    }
    const uint64_t end = EndOf(range);
    // Clips to the range before turning clusters into bits, so callers may pass spans that stick
    // out on either side or are empty.
    auto setSpan = [&](uint64_t from, uint64_t to) {
        from = std::max(from, range.Start);
        to = std::min(to, end);
        if (from < to) {
            SetBits(bitmap, from - range.Start, to - from);
        }
    };
    uint64_t pos = range.Start;
    CmsRowWithBuffer row(m_pMM);
    for (uint64_t steps = 0; pos < end; ++steps) {
        if (steps > kMaxWalkSteps) {
            return REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
        }
        bool fromView = false;
        const Result st = NextRow(ctx, pos, false, &row, &fromView);
        if (st == api::kNtNotFound) {
            break;
        }
        if (st != api::kOk) {
            return REFS_ERROR(Log(), st, kSource);
        }
        const SmsAllocationRegion* r = RegionOf(row.Row);
        if (r->End() <= pos) {
            return REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
        }
        // For range 64..320 and one bitmap row 128..256, this sets bits 0..63, the row's own bits
        // follow, and the call after the loop sets bits 192..255 for the stretch behind the last
        // row.
        setSpan(pos, r->Start);  // no row: allocated
        const uint64_t from = std::max(pos, r->Start);
        const uint64_t to = std::min(r->End(), end);
        if (r->FreeClusters() == 0 || (r->Flags & kRefs3RegionReserved) != 0) {
            setSpan(from, to);
        } else if (r->IsBitmap()) {
            for (uint64_t c = from; c < to; ++c) {
                if (TestBit(r->Bitmap(), c - r->Start)) {
                    SetBits(bitmap, c - range.Start, 1);
                }
            }
        }
        pos = r->End();
    }
    setSpan(pos, end);
    return api::kOk;
}

Result CmsGlobalAllocator::TrimFreeBlocks(CmsTrCtx*, const VOZD_TRIM_RANGE&, uint64_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    return api::kErrUndefined;
}

// ---- the summary and repair ----

Result CmsGlobalAllocator::RebuildSummaryInformation(CmsTrCtx* ctx) {
    ++m_statistics.SummaryRebuilds;
    if (ctx == nullptr || m_table == nullptr) {
        return REFS_ERROR(Log(), api::kNtInvalidParameter, kSource);
    }
    const uint64_t clusters = VolumeClusters(ctx);
    uint64_t total = 0;
    uint64_t free = 0;
    uint64_t pos = 0;
    uint32_t triages = 0;
    CmsRowWithBuffer row(m_pMM);
    for (uint64_t steps = 0;; ++steps) {
        if (steps > kMaxWalkSteps) {
            return REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
        }
        bool fromView = false;
        Result st = NextRow(ctx, pos, false, &row, &fromView);
        if (st == api::kNtNotFound) {
            break;
        }
        // After a triage the walk repeats at the same pos, since the damaged page may have been
        // cut out. The limit holds for the whole walk, so a table that stays damaged ends with an
        // error and not in a loop.
        if (st == api::kNtCorruptTable && triages < kMaxCorruptRetries) {
            ++triages;
            st = TriageCorruptChildMAA(ctx);
            if (st != api::kOk) {
                return st;
            }
            continue;
        }
        if (st != api::kOk) {
            return REFS_ERROR(Log(), st, kSource);
        }
        const SmsAllocationRegion* r = RegionOf(row.Row);
        if (r->End() <= pos) {
            return REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
        }
        // A stretch without a row is wholly allocated, but it is the volume's.
        total += r->Start > pos ? r->Start - pos : 0;
        total += r->Length;
        free += r->FreeClusters();
        pos = r->End();
    }
    // Clusters behind the last row belong to the total as allocated ones. On a volume of 1000 with
    // rows 100..400 (50 free) and 600..900 (300 free), the total is 100 + 300 + 200 + 300 + 100 =
    // 1000 and 350 are free.
    if (clusters > pos) {
        total += clusters - pos;
    }
    // Written after a complete walk, so a walk that fails leaves the former counts in place.
    m_summary.TotalClusters = total;
    m_summary.FreeClusters = free;
    MarkSummaryChanged();
    return api::kOk;
}

Result CmsGlobalAllocator::TriageCorruptChildMAA(CmsTrCtx* ctx, SmsTriageContextNonOpaque* triage) {
    if (ctx == nullptr || m_volume == nullptr || m_table == nullptr) {
        return REFS_ERROR(Log(), api::kNtInvalidParameter, kSource);
    }
    bool owned = false;
    if (triage == nullptr) {
        // The transaction's context: taken out, used and freed here.
        triage = ctx->Triage;
        // Taken out of the transaction so that a later failure cannot triage the same context
        // twice. From here this call owns it and destroys it at the end; a context passed in by
        // the caller stays the caller's.
        ctx->Triage = nullptr;
        owned = true;
    }
    if (triage == nullptr) {
        m_volume->NotifyUnrecoverableMetadata(api::kNtFailoverFailed, 0, nullptr);
        return REFS_ERROR(Log(), api::kNtFailoverFailed, kSource);
    }
    // The repair runs in an action of its own: a failed one can be aborted without touching the
    // rest of the transaction, and a finished one is committed separately.
    SmsTopLevelAction* action = nullptr;
    Result st = ctx->BeginTopLevelAction(false, &action);
    bool reported = false;
    if (st == api::kOk) {
        // Logged and the volume marked as needing a check; the page is cut
        // out only when the context asks for a repair.
        st = m_table->TriageCorruptChild(ctx, triage);
        reported = true;
    }
    if (st == api::kOk) {
        if ((triage->State & kRefs3TriageFoundAtLeaf) == 0) {
            RANGE lost{0, 0};
            if (m_table->GetTriagedRange(ctx, triage, &lost) == api::kOk) {
                m_volume->LostClusters() += lost.Length;
            }
        }
        ++m_volume->CorruptAllocatorPages();
        // The rows lost change the counts: recounted at the next write-back.
        m_allocatorFlags |= kRefs3AllocatorRebuildSummary;
        st = ctx->CommitTopLevelAction(action);
    } else {
        // The volume is notified at this place just when the action could not even be started.
        // Once TriageCorruptChild has run, reported is set and no second notice is sent.
        if (!reported) {
            m_volume->NotifyUnrecoverableMetadata(api::kNtFailoverFailed, triage->Location,
                                                  nullptr);
        }
        if (action != nullptr) {
            ctx->AbortTopLevelAction(action);
        }
        st = api::kNtFailoverFailed;
    }
    // The action has to be released after the commit as well as after the abort.
    if (action != nullptr) {
        ctx->ReleaseTopLevelAction(action);
    }
    if (owned) {
        SmsTriageContextNonOpaque::Destroy(triage);
    }
    return st == api::kOk ? api::kOk : REFS_ERROR(Log(), st, kSource);
}

// ---- exact ranges ----

Result CmsGlobalAllocator::PopulateAndPinRowInFilteredView(CmsTrCtx* ctx, const RANGE& range,
                                                           SmsAllocationRegion** region,
                                                           SmsQuickIndex* quick) {
    if (region != nullptr) {
        *region = nullptr;
    }
    CmsRowWithBuffer row(m_pMM);
    RANGE populated{};
    const RegionKey key{range.Start, 1};
    const CmsKey k = key.Key();
    Result st = api::kOk;
    // Damage met while populating is simply tried again, without a triage from here: one call and
    // up to kMaxCorruptRetries repeats, with the last result kept.
    for (uint32_t attempt = 0;; ++attempt) {
        st = CmsRegionFactory::PopulateRowInFilteredView(ctx, m_table, &m_view, this, range, range,
                                                         &k, &row, &populated, quick);
        if (st != api::kNtCorruptTable || attempt >= kMaxCorruptRetries) {
            break;
        }
    }
    if (st != api::kOk) {
        return st;
    }
    CmsRow pinned;
    // row holds a copy, which is of no use for making changes. Pinning gives the view's own row,
    // so what the caller writes through region changes the view directly. A later split or delete
    // can invalidate that pointer.
    st = m_view.PinInIndex(ctx, &k, 0, &pinned, nullptr, quick);
    if (st != api::kOk) {
        return st;
    }
    if (!IsValidRegionRow(pinned)) {
        return REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
    }
    if (region != nullptr) {
        *region = RegionOf(pinned);
    }
    return api::kOk;
}

Result CmsGlobalAllocator::PopulateAndCreateBitmapRegionInFilteredView(
    CmsTrCtx* ctx, const RANGE& range, SmsAllocationRegion** region) {
    if (region != nullptr) {
        *region = nullptr;
    }
    Result st = LockTableAllocator(ctx);
    if (st != api::kOk) {
        return st;
    }
    SmsAllocationRegion* r = nullptr;
    st = PopulateAndPinRowInFilteredView(ctx, range, &r, nullptr);
    // Replacing or splitting a row does not have to yield a bitmap row at once, so the row is
    // fetched and looked at again, up to three rounds. A range row that is still there afterwards
    // is reported as corruption.
    for (uint32_t round = 0; st == api::kOk && r != nullptr && !r->IsBitmap() && round < 3;
         ++round) {
        // A range row: cut out the granule holding the range as a bitmap row.
        const uint64_t granule = CmsRegionFactory::Granularity(ctx, this);
        // With a granule of 512 and a range starting at 1300, the granule is 1024..1536, or
        // shorter if the row ends earlier. A granularity of 0 leaves the start unrounded and so
        // avoids dividing by zero.
        const uint64_t gStart = granule != 0 ? range.Start - range.Start % granule : range.Start;
        const uint64_t gEnd = std::min(r->End(), gStart + std::max<uint64_t>(granule, 1));
        // A real copy and not a reference, because r points into the view and the row under it is
        // about to be deleted or split.
        const SmsAllocationRegion copy = *r;
        if (copy.Start == std::max(gStart, copy.Start) && copy.End() == gEnd) {
            // The row is the granule: replace it by a bitmap row of its extent.
            const uint32_t mode =
                CmsRegionFactory::kCreateNoUndo |
                (copy.FreeClusters() == copy.Length ? 0u : CmsRegionFactory::kCreateAllocated);
            // The old row goes first, since the new one covers the same extent. Its stamp and its
            // reserved flag are carried over from the copy.
            st = DeleteRegionRow(ctx, &m_view, copy.Start);
            if (st == api::kOk) {
                st = CmsRegionFactory::CreateRegion(
                    ctx, m_table, &m_view, this, RANGE{copy.Start, copy.Length},
                    kRefs3RegionBitmap | (copy.Flags & kRefs3RegionReserved), mode, nullptr,
                    &copy.Stamp, nullptr, nullptr);
            }
        } else {
            const uint64_t splitStart = std::max(gStart, copy.Start);
            st = CmsRegionFactory::SplitRangeRegion(ctx, m_table, &m_view, this, &copy, splitStart,
                                                    gEnd, nullptr, false);
        }
        if (st == api::kOk) {
            // The earlier pointer refers to a row that has been replaced, so the row is pinned
            // anew.
            st = PopulateAndPinRowInFilteredView(ctx, range, &r, nullptr);
        }
    }
    if (st == api::kOk && (r == nullptr || !r->IsBitmap())) {
        st = REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
    }
    if (st == api::kOk) {
        // The caller is going to change the bitmap, so the row is stamped and marked dirty here.
        // Without the mark PersistFilteredView would pass over it.
        r->Stamp = CurrentStamp(ctx);
        r->Flags |= kRefs3RegionDirty;
        if (region != nullptr) {
            *region = r;
        }
    }
    UnlockTableAllocator(ctx);
    return st;
}

Result CmsGlobalAllocator::ReserveAllocatorRange(CmsTrCtx* ctx, const RANGE& range) {
    if (ctx == nullptr || m_table == nullptr || range.Length == 0) {
        return REFS_ERROR(Log(), api::kNtInvalidParameter, kSource);
    }
    SmsAllocationRegion* r = nullptr;
    Result st = PopulateAndPinRowInFilteredView(ctx, range, &r, nullptr);
    // The flag applies to a whole row, so the row must have the extent of the range. A range row
    // can be split to fit, but a bitmap row cannot, and a range that covers part of one is
    // refused.
    if (st == api::kOk && r != nullptr && (r->Start != range.Start || r->End() != EndOf(range))) {
        if (r->IsBitmap()) {
            return REFS_ERROR(Log(), api::kNtInvalidParameter, kSource);
        }
        const SmsAllocationRegion copy = *r;
        st = CmsRegionFactory::SplitRangeRegion(ctx, m_table, &m_view, this, &copy, range.Start,
                                                std::min(EndOf(range), copy.End()), nullptr, false);
        if (st == api::kOk) {
            st = PopulateAndPinRowInFilteredView(ctx, range, &r, nullptr);
        }
    }
    if (st != api::kOk) {
        return REFS_ERROR(Log(), st, kSource);
    }
    // Set on the pinned row, so it takes effect at once: SearchRun skips the row and
    // SetAllocatedLcnBitmap shows it as allocated after the write-back. The dirty mark is what
    // gets it written to the table.
    r->Flags |= kRefs3RegionReserved | kRefs3RegionDirty;
    return api::kOk;
}

// Takes exactly the given clusters, row by row, or fails. Parts already taken when a later one
// fails are not given back here; AllocateRange aborts its action for that.
Result CmsGlobalAllocator::AllocateRangeInternal(CmsTrCtx* ctx, const RANGE& range) {
    m_allocatorFlags |= kRefs3AllocatorViewInUse;
    RANGE rest = range;
    CmsRowWithBuffer row(m_pMM);
    uint32_t retries = 0;
    for (uint64_t steps = 0; rest.Length != 0; ++steps) {
        if (steps > kMaxWalkSteps) {
            return REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
        }
        SmsAllocationRegion* r = nullptr;
        bool fromView = false;
        Result st =
            FindRegionContainingRange(ctx, rest, &r, nullptr, nullptr, &row, false, &fromView);
        if (st == api::kNtCorruptTable && retries++ < kMaxCorruptRetries) {
            st = TriageCorruptChildMAA(ctx);
            if (st != api::kOk) {
                return st;
            }
            continue;
        }
        // A place without a row is wholly allocated, so the range cannot be had.
        if (st == api::kNtNotFound) {
            return REFS_ERROR(Log(), api::kNtAlreadyCommitted, kSource);
        }
        if (st != api::kOk) {
            return st;
        }
        // The row is still the table's. It is brought into the view and the same place is looked
        // up again, with rest unchanged, so that the change below is made on the view's row.
        if (!fromView) {
            st = PopulateViewRow(ctx, rest.Start);
            if (st != api::kOk) {
                return st;
            }
            continue;
        }
        if (r->FreeClusters() == 0) {
            return REFS_ERROR(Log(), api::kNtAlreadyCommitted, kSource);
        }
        const uint64_t partEnd = std::min(r->End(), EndOf(rest));
        const RANGE part{rest.Start, partEnd - rest.Start};
        if ((ctx->Flags & kRefs3CtxNoAllocationChecks) == 0) {
            bool touched = false;
            st = CheckValidAllocationRanges(ctx, part, nullptr, true, true, &touched, nullptr);
            if (st != api::kOk) {
                return st;
            }
            // A part that the check reports as touched gets a code of its own, so the caller can
            // tell it from clusters that are simply in use.
            if (touched) {
                return REFS_ERROR(Log(), api::kNtLogFull, kSource);
            }
        }
        RANGE work = part;
        st = AllocateFreeSimple(ctx, &work, true, false, false, nullptr, nullptr, false, nullptr);
        if (st != api::kOk) {
            return st;
        }
        // Fewer clusters changed than asked for, so some of the part were already allocated. Here
        // the whole request counts as failed.
        if (work.Length != part.Length) {
            return REFS_ERROR(Log(), api::kNtAlreadyCommitted, kSource);
        }
        rest = RANGE{partEnd, EndOf(rest) - partEnd};
    }
    return api::kOk;
}

Result CmsGlobalAllocator::AllocateRange(CmsTrCtx* ctx, const RANGE& range, uint32_t flags) {
    // The other overload may shorten the range to one container and writes the new length into its
    // argument. A caller that has to know the length really taken must use that one.
    RANGE real = range;
    return AllocateRange(ctx, real, nullptr, flags);
}

Result CmsGlobalAllocator::AllocateRange(CmsTrCtx* ctx, RANGE& real, RANGE* containerRange,
                                         uint32_t flags) {
    // An empty range, one that wraps and one past the end of the volume get the same answer as a
    // range in use: these clusters cannot be had.
    if (ctx == nullptr || m_table == nullptr || m_volume == nullptr || real.Length == 0 ||
        EndOf(real) > VolumeClusters(ctx) || EndOf(real) < real.Start) {
        return REFS_ERROR(Log(), api::kNtAlreadyCommitted, kSource);
    }
    SmsUndoRecord* undo =
        ctx->AllocateUndo(m_table, kRefs3UndoAllocateClusters, sizeof(SmsAllocationUndo), 0);
    if (undo == nullptr) {
        return REFS_ERROR(Log(), api::kErrNoMemory, kSource);
    }
    auto freeUndo = [&]() {
        if (!IsRefs3UndoMarker(undo)) {
            ctx->FreeUndoRecord(undo);
        }
    };
    Result st = LockTableAllocator(ctx);
    if (st != api::kOk) {
        freeUndo();
        return st;
    }
    SmsTopLevelAction* action = nullptr;
    st = ctx->BeginTopLevelAction(false, &action);
    SmsAllocLocalState state{};
    // One container at most: the range is cut to the container it starts in.
    const uint64_t perContainer = GetRegionClusters();
    // With containers of 1000 clusters, a range of 800 at 2700 reaches past 3000 and is cut to
    // 300. real is the caller's variable, so the caller sees the cut and can ask for the rest.
    if (perContainer != 0) {
        const uint64_t containerEnd = real.Start - real.Start % perContainer + perContainer;
        if (EndOf(real) > containerEnd) {
            real.Length = containerEnd - real.Start;
        }
    }
    // A range in use is refused before anything is reserved or changed. Log replay skips the
    // question, because there the range checks are turned off.
    if (st == api::kOk && (ctx->Flags & kRefs3CtxNoAllocationChecks) == 0) {
        bool any = false;
        st = IsAnyAllocated(ctx, real, &any, 1, 1);
        if (st == api::kOk && any) {
            st = api::kNtAlreadyCommitted;
        }
    }
    if (st == api::kOk) {
        bool reserved = false;
        st = Reserve(ctx, real.Length, flags | kRefs3AllocUnbacked, &state, &reserved);
    }
    RANGE container = real;
    if (st == api::kOk) {
        // The translation comes before the clusters are taken, so a failing one leaves nothing to
        // undo in the rows.
        st = ToContainerRange(ctx, real, &container);
    }
    if (st == api::kOk) {
        const uint32_t saved = ctx->Flags;
        ctx->Flags |= kRefs3CtxInAllocation;
        st = AllocateRangeInternal(ctx, real);
        // Puts just this one flag back to its former state. Other flags that changed during the
        // call keep their new values, which restoring the whole word would undo.
        ctx->Flags = (ctx->Flags & ~kRefs3CtxInAllocation) | (saved & kRefs3CtxInAllocation);
    }
    // The reservation covers the work in progress and is handed back after success and failure
    // alike. Flags of 0 mean that none was recorded.
    if (state.ReservationFlags != 0) {
        SmsReservationRecord record{state.ReservationClusters, state.ReservationFlags};
        m_volume->ProcessReservationUndo(&record);
    }
    if (action != nullptr) {
        if (st == api::kOk) {
            const Result committed = ctx->CommitTopLevelAction(action);
            st = committed;
        } else {
            ctx->AbortTopLevelAction(action);
        }
        ctx->ReleaseTopLevelAction(action);
    }
    if (st != api::kOk) {
        freeUndo();
        // Damage is reported to the volume and turned into a failover error. A range in use, by
        // contrast, is a normal answer and is returned without a log entry.
        if (st == api::kNtCorruptTable) {
            m_volume->NotifyUnrecoverableMetadata(api::kNtFailoverFailed, real.Start, nullptr);
            st = api::kNtFailoverFailed;
        }
        UnlockTableAllocator(ctx);
        return st == api::kNtAlreadyCommitted ? st : REFS_ERROR(Log(), st, kSource);
    }
    SmsAllocationUndo payload{};
    // The record keeps the form in which it has to be undone: the volume's own clusters with the
    // no-translate flag, container addresses without it. NoTranslate says which of the two it is.
    payload.Runs[0] = (flags & kRefs3AllocNoTranslate) != 0 ? real : container;
    payload.NoTranslate = (flags & kRefs3AllocNoTranslate) != 0 ? 1 : 0;
    payload.Allocator = this;
    payload.Total = real.Length;
    if ((flags & kRefs3AllocFromReserved) != 0) {
        uint64_t& reserved = m_summary.ReservedClusters;
        // Clusters taken out of the set-aside amount reduce it, stopping at zero so that the
        // unsigned count cannot wrap. The word in the payload marks the record accordingly.
        reserved = reserved > real.Length ? reserved - real.Length : 0;
        MarkSummaryChanged();
        payload.ReservationWord = kRefs3AllocUndoFromReserved;
    }
    ctx->FormatUndoRecord(undo, nullptr, &payload);
    UnlockTableAllocator(ctx);
    if (m_cachedRuns != nullptr) {
        m_cachedRuns->DeleteRange(ctx, real, nullptr);
    }
    if (containerRange != nullptr) {
        *containerRange = container;
    }
    return api::kOk;
}

// ---- the view at checkpoint ----

Result CmsGlobalAllocator::FreeLcnsFilteredView(CmsTrCtx* ctx, SmsAllocationRegion* region) {
    // Lifts the mask on recently freed clusters, which the view keeps so that they are not handed
    // out again too early. PersistFilteredView passes its own copy, so the table gets the clusters
    // as free while the view still holds them back.
    if (region == nullptr || !region->IsBitmap()) {
        return api::kOk;
    }
    return CheckRecentlyDeallocated(ctx, RANGE{region->Start, region->Length}, nullptr, nullptr,
                                    region->Bitmap(), true, false);
}

Result CmsGlobalAllocator::PersistRow(CmsTrCtx* ctx, CmsRowWithBuffer* copy) {
    SmsAllocationRegion* r = RegionOf(copy->Row);
    const uint32_t bytes = copy->Row.ValueLength;
    if (r->IsBitmap()) {
        // The first 16 bytes of the row serve as its key and the whole of it as the value. A
        // bitmap row keeps its extent, so it can be updated in place and is inserted when the
        // table has none yet.
        const CmsRow update(r, 16, r, bytes);
        Result st = m_table->IsMetaTable() ? m_table->UpdateMetaRow(ctx, &update)
                                           : m_table->UpdateInIndex(ctx, &update);
        if (st == api::kNtNotFound || st == api::kNtNoMoreMatches) {
            st = InsertRegionRow(ctx, m_table, r, bytes, 50);
        }
        return st;
    }
    // A range row can have changed its extent since the table's form was written, so the old row
    // is removed and the new one inserted. Having no old row is fine.
    Result st = DeleteRegionRow(ctx, m_table, r->Start);
    if (st != api::kOk && st != api::kNtNotFound && st != api::kNtNoMoreMatches) {
        return st;
    }
    st = InsertRegionRow(ctx, m_table, r, bytes, 50);
    if (st == api::kNtRangeNotFound) {
        st = CmsRegionFactory::SplitRangeRegion(ctx, m_table, nullptr, this, r, r->Start, r->End(),
                                                nullptr, false);
    }
    return st;
}

Result CmsGlobalAllocator::PersistFilteredView(CmsTrCtx* ctx) {
    if (ctx == nullptr || m_table == nullptr) {
        return REFS_ERROR(Log(), api::kNtInvalidParameter, kSource);
    }
    // Guards against entering again while a write-back is running, which answers kOk without doing
    // anything. The flag has to be cleared on each way out, or later checkpoints would write
    // nothing.
    if (m_persisting) {
        return api::kOk;
    }
    m_persisting = true;
    Result st = LockTableAllocator(ctx);
    if (st != api::kOk) {
        m_persisting = false;
        return st;
    }
    bool triaged = false;
    uint64_t pos = 0;
    uint32_t rows = 0;
    CmsRowWithBuffer row(m_pMM);
    CmsRowWithBuffer copy(m_pMM);
    for (uint64_t steps = 0; st == api::kOk; ++steps) {
        if (steps > kMaxWalkSteps) {
            st = REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
            break;
        }
        Result found = FindRowHolding(ctx, &m_view, pos, &row);
        if (found == api::kNtNotFound) {
            found = FindRowAfter(ctx, &m_view, pos, &row);
        }
        if (found != api::kOk) {
            break;
        }
        if (!IsValidRegionRow(row.Row)) {
            st = REFS_ERROR(Log(), api::kNtCorruptTable, kSource);
            break;
        }
        ++rows;
        const SmsAllocationRegion* r = RegionOf(row.Row);
        // Moved on before the dirty test, so that a clean row is passed and not found again. Clean
        // rows still count towards the purge limit.
        pos = r->End();
        if ((r->Flags & kRefs3RegionDirty) == 0) {
            continue;
        }
        // The row is prepared for the table in a copy: the memory-only flags and the mask on
        // recent frees are removed there, while the view's row keeps its mask.
        st = copy.Copy(row.Row);
        if (st != api::kOk) {
            break;
        }
        SmsAllocationRegion* c = RegionOf(copy.Row);
        c->Flags &= uint16_t(~kRefs3RegionMemoryOnly);
        st = FreeLcnsFilteredView(ctx, c);
        for (uint32_t attempt = 0; st == api::kOk; ++attempt) {
            st = PersistRow(ctx, &copy);
            if (st != api::kNtCorruptTable || attempt >= kMaxCorruptRetries) {
                break;
            }
            // After a triage the same row is written again, as the repaired table may now accept
            // it. triaged also decides below whether a final failure is reported to the volume.
            triaged = true;
            st = TriageCorruptChildMAA(ctx);
        }
        if (st != api::kOk) {
            break;
        }
        // The view row is clean again.
        const RegionKey key{c->Start, 1};
        const CmsKey k = key.Key();
        CmsRow pinned;
        if (m_view.PinInIndex(ctx, &k, 0, &pinned, nullptr, nullptr) == api::kOk &&
            IsValidRegionRow(pinned)) {
            RegionOf(pinned)->Flags &= uint16_t(~kRefs3RegionMemoryOnly);
        }
        if (m_analyzer != nullptr) {
            m_analyzer->UpdateFillPrecentageBitmaps(*c, false);
        }
    }
    // Comes after the rows are written, because the recount reads the table alone. The flag is
    // cleared first: a triage during the recount sets it again, and clearing it afterwards would
    // lose that request.
    if (st == api::kOk && (m_allocatorFlags & kRefs3AllocatorRebuildSummary) != 0) {
        m_allocatorFlags &= ~kRefs3AllocatorRebuildSummary;
        st = RebuildSummaryInformation(ctx);
    }
    if (st == api::kOk && m_volume != nullptr) {
        CmsAllocatorBase* small = m_volume->GetSmallAllocator();
        if (small != nullptr && small != this) {
            st = small->PersistFilteredView(ctx);
        }
    }
    // Purging comes last, when the dirty rows have reached the table, and just for a view that has
    // grown beyond the limit. A smaller view is kept.
    if (st == api::kOk && rows > kRefs3GlobalViewPurgeRows) {
        st = PurgeFilteredView(ctx);
    }
    if (st != api::kOk && triaged) {
        m_volume->NotifyUnrecoverableMetadata(api::kNtFailoverFailed, 0, nullptr);
        st = api::kNtFailoverFailed;
    }
    UnlockTableAllocator(ctx);
    m_persisting = false;
    return st == api::kOk ? api::kOk : REFS_ERROR(Log(), st, kSource);
}

// ---- fast frees and unmasking ----

void CmsGlobalAllocator::NoteWhollyFree(CmsTrCtx* ctx, const SmsAllocationRegion* region) {
    // Collects regions without a single allocated cluster, which OptimizeAllocatorTable later
    // hands to the factory.
    if (region->FreeClusters() == region->Length && m_regionsToOptimize != nullptr) {
        m_regionsToOptimize->AddRange(ctx, RANGE{region->Start, region->Length});
    }
}

Result CmsGlobalAllocator::FreeLcnsFromBitmapFast(CmsTrCtx* ctx, RANGE& range, bool deallocate,
                                                  SmsCheckpointContext*,
                                                  SmsAllocationRegion* region) {
    if (region == nullptr || range.Length == 0 || range.Start < region->Start ||
        range.Start >= region->End()) {
        return REFS_ERROR(Log(), api::kNtInvalidParameter, kSource);
    }
    // Covers the part inside this region and moves range past it, so that the caller can go on
    // with the next one: {500, 20} in region 0..512 frees 12 clusters and leaves {512, 8}. The
    // bits themselves are not touched here, just the counts, the stamp and the dirty flag.
    const uint64_t n = std::min(range.Length, region->End() - range.Start);
    // Added up in 64 bits and capped at the region's length before it is narrowed to 16, so a
    // range counted twice cannot push the count beyond the region.
    region->FreeCount = uint16_t(std::min<uint64_t>(region->FreeCount + n, region->Length));
    region->Stamp = CurrentStamp(ctx);
    region->Flags |= kRefs3RegionDirty;
    m_freedSinceCheckpoint += n;
    AdjustCounters(0, int64_t(n));
    CmsVolumeContainer* container = m_volume != nullptr ? m_volume->GetVolumeContainer() : nullptr;
    Result st = api::kOk;
    if (container != nullptr && n != 0) {
        st = container->AllocateDeallocateRange(ctx, RANGE{range.Start, n}, false, deallocate);
    }
    range.Start += n;
    range.Length -= n;
    NoteWhollyFree(ctx, region);
    return st;
}

Result CmsGlobalAllocator::FreeLcnsFromBitmapFastest(CmsTrCtx* ctx, uint32_t first, uint32_t second,
                                                     SmsCheckpointContext*,
                                                     SmsAllocationRegion* region,
                                                     SmsContainer* container) {
    if (region == nullptr) {
        return api::kNtInvalidParameter;
    }
    // Both counts are widened before they are added, so the sum cannot wrap in 32 bits.
    const uint64_t n = uint64_t{first} + second;
    region->FreeCount = uint16_t(std::min<uint64_t>(region->FreeCount + n, region->Length));
    region->Flags |= kRefs3RegionDirty;
    if (container != nullptr) {
        SmsContainerRow* row = container->Row();
        // The container's row is changed directly and not through the container table as in
        // FreeLcnsFromBitmapFast. The subtraction stops at zero, and the dirty mark records the
        // change.
        row->AllocatedClusters -= std::min<uint64_t>(row->AllocatedClusters, n);
        container->MemFlags |= kRefs3ContainerDirty;
    }
    m_freedSinceCheckpoint += n;
    AdjustCounters(0, int64_t(n));
    NoteWhollyFree(ctx, region);
    return api::kOk;
}

Result CmsGlobalAllocator::UnmaskRangesFromFilteredView(CmsTrCtx* ctx, CmsContainerRangeMap* map) {
    if (ctx == nullptr || map == nullptr || !IsViewInUse() || map->TotalEntries() == 0) {
        return api::kOk;
    }
    CmsRowWithBuffer row(m_pMM);
    uint64_t pos = 0;
    for (uint64_t steps = 0; steps < kMaxWalkSteps; ++steps) {
        Result st = FindRowHolding(ctx, &m_view, pos, &row);
        if (st == api::kNtNotFound) {
            st = FindRowAfter(ctx, &m_view, pos, &row);
        }
        if (st != api::kOk || !IsValidRegionRow(row.Row)) {
            return api::kOk;
        }
        const SmsAllocationRegion* copy = RegionOf(row.Row);
        pos = copy->End();
        const RegionKey key{copy->Start, 1};
        const CmsKey k = key.Key();
        CmsRow pinned;
        // The row found above is a copy that serves to move the walk on. Clearing has to happen on
        // the view's own row, so it is pinned by its start; a row that cannot be pinned is passed
        // over.
        if (m_view.PinInIndex(ctx, &k, 0, &pinned, nullptr, nullptr) != api::kOk ||
            !IsValidRegionRow(pinned)) {
            continue;
        }
        SmsAllocationRegion* r = RegionOf(pinned);
        // Taken off range rows too, ahead of the bitmap test, so that searches look at the row
        // again now that clusters may be usable.
        r->Flags &= uint16_t(~kRefs3RegionExhausted);
        if (!r->IsBitmap()) {
            continue;
        }
        RANGE rest{r->Start, r->Length};
        RANGE hit{};
        SmsContainerRangeMapCursor cursor{};
        for (uint64_t n = 0;
             n < kMaxWalkSteps && map->EnumerateAllMappedRanges(&rest, &hit, &cursor); ++n) {
            // A hit that starts outside the row is ignored, and one that runs past its end is
            // clipped below. Without this the bit offset could fall outside the bitmap.
            if (hit.Length == 0 || hit.Start < r->Start || hit.Start >= r->End()) {
                continue;
            }
            ClearBits(r->Bitmap(), hit.Start - r->Start,
                      std::min(hit.Length, r->End() - hit.Start));
        }
    }
    return api::kOk;
}

Result CmsGlobalAllocator::UnmaskTrimRangesFromFilteredView(CmsTransactionCore* core,
                                                            SmsContainerRangeMapListHead* head,
                                                            uint64_t* count, uint64_t* lowest) {
    if (core == nullptr || head == nullptr) {
        return api::kOk;
    }
    const uint32_t shift = m_volume != nullptr && m_volume->GetVolumeContainer() != nullptr
                               ? m_volume->GetVolumeContainer()->GetContainerShift()
                               : 0;
    // Entries hold offsets within their container. For container 3 with a shift of 10, an entry at
    // offset 40 starts at cluster 3 * 1024 + 40 = 3112.
    const uint64_t base = head->Container() << shift;
    uint64_t unmasked = 0;
    bool first = true;
    for (SmsContainerRangeMapEntry* e = head->First; e != nullptr; e = e->Next) {
        const uint64_t start = base + e->Offset;
        if (first && lowest != nullptr && start < *lowest) {
            *lowest = start;
        }
        first = false;
        if ((e->Flags & 1) != 0) {
            continue;
        }
        const RegionKey key{start, 1};
        const CmsKey k = key.Key();
        CmsRow pinned;
        // There is just a transaction core at hand here and no full context, so the row is pinned
        // through the view's lite interface, with the property passed explicitly.
        if (m_view.Lite().PinInIndex(core, CmsRangeMap::Property(), &k, 0, &pinned, nullptr,
                                     nullptr) != api::kOk ||
            !IsValidRegionRow(pinned)) {
            continue;
        }
        SmsAllocationRegion* r = RegionOf(pinned);
        r->Flags &= uint16_t(~kRefs3RegionExhausted);
        if (r->IsBitmap() && start < r->End()) {
            // An entry is cleared in the one row that holds its start and clipped at the end of
            // that row. unmasked counts the clipped lengths, so count grows by what was really
            // cleared.
            const uint64_t n = std::min<uint64_t>(e->Length, r->End() - start);
            ClearBits(r->Bitmap(), start - r->Start, n);
            unmasked += n;
        }
    }
    if (count != nullptr && unmasked != 0) {
        *count += unmasked;
    }
    return api::kOk;
}

Result CmsGlobalAllocator::OptimizeAllocatorTable(CmsTrCtx* ctx) {
    if (m_regionsToOptimize == nullptr || m_regionsToOptimize->IsEmpty()) {
        return api::kOk;
    }
    return CmsRegionFactory::OptimizeHybridTable(ctx, m_table, IsViewInUse() ? &m_view : nullptr,
                                                 this, m_regionsToOptimize);
}

CmsGlobalAllocator::SmsMetadataRegions CmsGlobalAllocator::MetadataRegions() const {
    SmsMetadataRegions slots;
    // The slots lie as plain bytes inside the summary, so they are copied out and not accessed
    // through a cast pointer. The result is a snapshot, and changes to it take effect when
    // RecordMetadataRegion copies it back.
    std::memcpy(&slots, m_summary.Rest + kMetadataSlotsOffset, sizeof(slots));
    return slots;
}

void CmsGlobalAllocator::RecordMetadataRegion(const RANGE& band) {
    SmsMetadataRegions slots = MetadataRegions();
    for (RANGE& slot : slots.Slots) {
        // A band that is already recorded is found by its start and overwritten, for instance with
        // a new length. Otherwise the first slot of length 0 takes it. The slots are filled from
        // the front, so the first empty one ends the search.
        if (slot.Start == band.Start || slot.Length == 0) {
            slot = band;
            std::memcpy(m_summary.Rest + kMetadataSlotsOffset, &slots, sizeof(slots));
            MarkSummaryChanged();
            return;
        }
    }
    if (slots.After == 0) {
        m_metadataBandStart = band.Start;
        slots.Slots[kMetadataSlots - 1].Length = 0;
        std::memcpy(m_summary.Rest + kMetadataSlotsOffset, &slots, sizeof(slots));
        MarkSummaryChanged();
    }
}

}  // namespace VOZD
