// Handing out runs: the search over the filtered view and the allocator
// table, growth from the parent, the copy of a metadata page to its new
// place, and the rollback of an allocation.
#include <algorithm>
#include <cstring>

#include "vozd/src/containers.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_alloc_internal.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace refs1_alloc {

// Finds free space and hands it out as one run. AllocateLcns locks the allocator, makes the
// filtered view current, and repeats SearchPass, growing from the parent between passes, until
// TryRegion takes a run. ViewWalk supplies the rows of both the view and the allocator table. Rows
// about to change are first put into the view, which is persisted to the table on success and
// purged either way. An optional page is copied to the run, and an undo record lets UndoAllocation
// free the run and restore the reservation counters.
ViewWalk::ViewWalk(CmsTrCtx1* ctx, CmsTable1* table)
    : m_ctx(ctx), m_table(table), m_copy(ctx->MemoryManager()) {}

// Unbinds the cursor from table and key before giving it back to the context. Cursor and row are
// tested separately, because Start can obtain the first and fail on the second.
ViewWalk::~ViewWalk() {
    if (m_cursor != nullptr) {
        m_cursor->ReInit(nullptr, nullptr);
        m_ctx->PushCursor(m_cursor);
    }
    if (m_row != nullptr) {
        m_ctx->PushRow(m_row);
    }
}

// May be called again on the same walk: the cursor and row are kept, and just the position and the
// step flag are reset.
Result ViewWalk::Start(uint64_t cluster) {
    if (m_cursor == nullptr) {
        Result status = m_ctx->PopCursor(&m_cursor);
        if (status != api::kOk) {
            return status;
        }
        status = m_ctx->PopRow(&m_row);
        if (status != api::kOk) {
            return status;
        }
    }
    m_key = RegionKey{cluster, 1};
    const CmsRow start = KeyRow(&m_key);
    m_cursor->ReInit(m_table, &start);
    // Without the step flag the first Next returns the row at the start position itself; Next then
    // adds the flag so later calls move on.
    m_flags = kRefs1EnumForward;
    return api::kOk;
}

// The returned region points into the walk's own copy, so it holds until the next call or the end
// of the walk. Calling this before Start fails.
Result ViewWalk::Next(const SmsAllocatorRegion1** region) {
    if (m_cursor == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result status = m_table->Enumerate(m_ctx, m_cursor, m_flags, m_row, 0);
    m_flags = kRefs1EnumForward | kRefs1EnumStep;
    if (status != api::kOk) {
        // Running off the table is reported as kNtNoMoreMatches, so callers can tell a normal end
        // from an error with one code.
        return status == api::kNtNotFound ? api::kNtNoMoreMatches : status;
    }
    status = m_copy.Take(m_row->Row);
    if (status != api::kOk) {
        return status;
    }
    *region = m_copy.Region();
    return api::kOk;
}

Result FirstAtOrAfter(CmsTrCtx1* ctx, CmsTable1* table, uint64_t cluster, RegionBuffer* out) {
    ViewWalk walk(ctx, table);
    Result status = walk.Start(cluster);
    if (status != api::kOk) {
        return status;
    }
    const SmsAllocatorRegion1* region = nullptr;
    status = walk.Next(&region);
    if (status != api::kOk) {
        return status;
    }
    // Key and value both begin at the region's start, since the key is the leading part of the
    // row. Take copies it into the caller's buffer because the walk's copy dies on return.
    const CmsRow row(region, SmsAllocatorRegion1::kKeySize, region, walk.Length());
    return out->Take(row);
}

}  // namespace refs1_alloc

using refs1_alloc::RegionBuffer;
using refs1_alloc::ViewWalk;

namespace {

constexpr char kSource[] = "fsrefs";
// Passes of one allocation that may grow from the parent before it gives
// up: each growth adds free regions, so more means the table lies.
constexpr uint32_t kMaxPasses = 16;
// Pin kind of a page's new place: new, for writing, tree update queued.
constexpr uint32_t kPinFreshCopy = 0x17;

// Subtracts without going below zero: 3 lowered by 5 is 0, where plain unsigned arithmetic would
// wrap to a huge count.
void Lower(uint64_t& value, uint64_t by) {
    value -= std::min(value, by);
}

}  // namespace

// Tries to take a run from one region. No fit is not an error: the result is kOk with *found
// false, and the search goes on to the next row.
Result CmsAllocator::TryRegion(CmsTrCtx1* ctx, const RegionBuffer& region, bool fromTable,
                               const RANGE& request, bool contiguous, RANGE* out, bool* found) {
    *found = false;
    const SmsAllocatorRegion1* row = region.Region();
    if (row->FreeBits == 0) {
        return api::kOk;
    }
    // The mask is applied to a second copy. The unmasked region is what goes into the view, so
    // withheld blocks are not recorded there as allocated.
    RegionBuffer masked(MemoryManager());
    Result status = masked.Take(region.AsRow());
    if (status != api::kOk) {
        return status;
    }
    if (!IsLargeAllocator()) {
        // Blocks freed since the last two checkpoints stay out of reach
        // until they are safe on disk.
        MaskRecentlyFreed(ctx, masked.Region());
    }
    SmsRegionRun1 run{};
    // Offsets and sizes come from the real row, while the bits come from the masked copy, so a
    // withheld block looks used.
    if (!FindRunInRegion(*row, masked.Region()->Bitmap(), request.Start, request.Length, contiguous,
                         m_minimumRunShift, &run)) {
        return api::kOk;
    }
    // The row enters the view once a run is certain, and before its bits change. Regions that were
    // merely looked at thus stay out of the view.
    if (fromTable) {
        status = InsertRegion(ctx, &m_filteredView, region, 0);
        if (status != api::kOk) {
            // SearchPass has just looked for this row in the view without finding it, so a
            // duplicate here means the rows contradict each other.
            return status == kNtRowExists ? api::kNtCorruptTable : status;
        }
    }
    status = AllocateFreeSimple(ctx, RANGE{run.Start, run.Length}, 0, true, false, nullptr);
    if (status != api::kOk) {
        return status;
    }
    *out = RANGE{run.Start, run.Length};
    *found = true;
    return api::kOk;
}

// One search over everything present now: the view first, then the table from the hint, then the
// table from the wrap hint. Not finding a run returns kOk with *found false; the caller decides
// whether to grow.
Result CmsAllocator::SearchPass(CmsTrCtx1* ctx, const RANGE& request, bool contiguous,
                                uint64_t limit, RANGE* out, bool* found, bool* limited) {
    *found = false;
    *limited = false;
    uint64_t rows = 0;
    RegionBuffer copy(MemoryManager());
    // Rows this operation changed already.
    {
        ViewWalk walk(ctx, &m_filteredView);
        Result status = walk.Start(0);
        while (status == api::kOk) {
            const SmsAllocatorRegion1* region = nullptr;
            status = walk.Next(&region);
            if (status != api::kOk) {
                break;
            }
            ++rows;
            const CmsRow row(region, SmsAllocatorRegion1::kKeySize, region, walk.Length());
            // TryRegion gets a separate buffer, since the walk reuses its own for the next row.
            status = copy.Take(row);
            if (status == api::kOk) {
                status = TryRegion(ctx, copy, false, request, contiguous, out, found);
            }
            if (status != api::kOk || *found) {
                return status;
            }
        }
        // The walk ends with kNtNoMoreMatches when the view is exhausted, which is the normal way
        // on to the table.
        if (status != api::kNtNoMoreMatches) {
            return status;
        }
    }
    // The table from the hint, then a second lap from the wrap hint up to
    // the hint.
    RegionBuffer present(MemoryManager());
    for (uint32_t lap = 0; lap < 2; ++lap) {
        ViewWalk walk(ctx, m_allocatorTable);
        Result status = walk.Start(lap == 0 ? request.Start : m_wrapHint);
        uint64_t lastEnd = 0;
        while (status == api::kOk) {
            const SmsAllocatorRegion1* region = nullptr;
            status = walk.Next(&region);
            if (status != api::kOk) {
                break;
            }
            // The second lap stops at the first region beyond the hint, as the first lap began
            // there. With a hint of 1000, it covers regions starting at up to 1000.
            if (lap == 1 && region->Start > request.Start) {
                status = api::kNtNoMoreMatches;
                break;
            }
            ++rows;
            lastEnd = region->End();
            const CmsRow row(region, SmsAllocatorRegion1::kKeySize, region, walk.Length());
            status = copy.Take(row);
            if (status != api::kOk) {
                return status;
            }
            // A row with a copy in the view was tried there.
            status = FindRegion(ctx, &m_filteredView, copy.Region()->Start, &present);
            if (status == api::kOk) {
                continue;
            }
            if (status != api::kNtNotFound) {
                return status;
            }
            status = TryRegion(ctx, copy, true, request, contiguous, out, found);
            if (status != api::kOk || *found) {
                return status;
            }
            // Rows from the view count towards the limit too. It is tested after the row was
            // tried, so the last permitted row still gets its chance.
            if (rows >= limit) {
                *limited = true;
                if (!IsVolumeAllocator()) {
                    // Remembers where the search broke off, so a later second lap starts there and
                    // not at the table's beginning.
                    m_wrapHint = lastEnd;
                }
                return api::kOk;
            }
        }
        if (status != api::kNtNoMoreMatches) {
            return status;
        }
        if (lap == 1) {
            // The second lap ran to its end, so the next one starts from the beginning again.
            m_wrapHint = 0;
        }
    }
    return api::kOk;
}

// Takes units from the parent and adds each as a wholly free region, which the next search pass
// can find. It runs with this allocator locked and locks the parent inside AllocateLcns, so the
// lock order is child before parent.
Result CmsAllocator::GrowFromParent(CmsTrCtx1* ctx, uint64_t ownerId) {
    const uint32_t parentShift = m_parent->GranularityShift();
    const bool single = !IsVolumeAllocator() &&
                        (ctx->Flags & (kRefs1CtxSingleUnit80000 | kRefs1CtxSingleUnit100000 |
                                       kRefs1CtxSecondReserve | kRefs1CtxReserved)) != 0;
    const uint32_t units = ParentUnitsToRequest(m_summary.TotalClusters, parentShift, single);
    RANGE got{};
    // A start of 0 lets the parent use its own next hint. The request is not contiguous, so the
    // parent may return fewer units than asked; this allocator is passed as the child whose
    // reservation may be lowered.
    Result status = m_parent->AllocateLcns(ctx, &got, RANGE{0, uint64_t(units) << parentShift},
                                           ownerId, false, nullptr, this);
    if (status != api::kOk) {
        return status;
    }
    const uint64_t unit = m_parent->Granularity();
    // Less than one parent unit cannot back a region, so it is treated as no space.
    if (got.Length < unit) {
        return api::kNtDiskFull;
    }
    // One region per whole unit: asking for 3 units and getting 2 creates two regions.
    for (uint64_t at = 0; at + unit <= got.Length; at += unit) {
        status = CreateRegion(ctx, RANGE{got.Start + at, unit}, ownerId, kRefs1RegionFree);
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// Gives the page a new copy at the run and links old and new. The undo record ties both pages and
// the reservation together, so that rollback has what it needs.
Result CmsAllocator::CopyPageToRun(CmsTrCtx1* ctx, SmsPage1* page, const RANGE& run) {
    CFileSystemRefs1* volume = Volume();
    CmsBPlusTable1* table = page->Table;
    if (volume == nullptr || table == nullptr || page->Buffer == nullptr) {
        return api::kNtInvalidParameter;
    }
    // Taken first, while nothing has changed yet; once the pages are linked, no remaining step
    // reports a failure.
    SmsUndoRecord1* record =
        table->AllocateUndo(ctx, kRefs1UndoAllocateClusters, sizeof(ResrvUndo1), 0);
    if (record == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
    }
    // Space for rewriting the allocator table of the page's table at the
    // next tree update.
    ResrvUndo1 reservation{0, nullptr, 0};
    // This is the allocator of the page's own table, which need not be the one that handed out the
    // run.
    CmsAllocator* pageAllocator = table->Allocator();
    Result status = api::kOk;
    if (pageAllocator != nullptr && !pageAllocator->IsVolumeAllocator() &&
        (ctx->Flags & (kRefs1CtxReserved | kRefs1CtxNoTreeReservation)) == 0) {
        uint64_t amount = pageAllocator->AdditionalReservationForTreeUpdate();
        if (amount != 0) {
            reservation = ResrvUndo1{amount, pageAllocator, kResrvLowerTreeUpdate};
            // Here clusters move from the second reserve to the main one instead of being newly
            // reserved. The flags record both counter changes so that undo can reverse them.
            if ((ctx->Flags & kRefs1CtxSecondReserveMask) == kRefs1CtxSecondReserve) {
                Lower(volume->SecondReservedCount(), amount);
                volume->ReservedCount() += amount;
                reservation.Flags |= kResrvLowerReserved | kResrvRaiseSecond;
            } else {
                status = volume->ReserveForFailableOperation(ctx, amount, true, &reservation);
            }
        }
    }
    SmsPage1* fresh = nullptr;
    if (status == api::kOk) {
        uint32_t pins = 1;
        SmsPageHeader1* header = nullptr;
        status = volume->PinSinglePageWorker(ctx, table, run.Start, page->PageCount, kPinFreshCopy,
                                             pins, nullptr, &header, &fresh, nullptr);
        // A pin that succeeds without a buffer is handled as a failure, since the copy below
        // writes through it.
        if (status == api::kOk && (fresh == nullptr || fresh->Buffer == nullptr)) {
            status = api::kNtInvalidParameter;
        }
    }
    if (status != api::kOk) {
        if (fresh != nullptr) {
            fresh->Unpin(ctx, 2);
        }
        table->FreeUndo(record);
        // Nonzero flags mean counters were changed above, and they are put back before the error
        // is returned.
        if (reservation.Flags != 0) {
            volume->ProcessReservationUndo(&reservation);
        }
        return status;
    }
    // Must come before the address is written: the copy brings along the old page's address in its
    // first bytes, which the next step replaces.
    std::memcpy(fresh->Buffer, page->Buffer, size_t(page->PageCount) * kRefs1BlockSize);
    // The copy lives at its own address.
    std::memcpy(fresh->Buffer, &run.Start, sizeof(run.Start));
    fresh->BaseCopy = page;
    page->NewerCopy = fresh;
    // The two bits are flipped, not set. A page that arrives prepared and without a newer copy
    // leaves unprepared and marked as having one.
    page->Flags ^= kPagePrepared | kPageNewerCopy;
    SmsLookupStack1 stack;
    stack.Clear();
    // The record holds the old page first and the new copy second.
    stack.Page = fresh;
    stack.OldPage = page;
    stack.PageAddress = run.Start;
    table->FormatUndoRecord(ctx, record, &stack, &reservation);
    return api::kOk;
}

// Returns one run, which may be shorter than the request. With a page given, the page is also
// copied to that run. Past the lock no step returns early: failures travel in status so that the
// cleanup at the end runs for them too.
Result CmsAllocator::AllocateLcns(CmsTrCtx1* ctx, RANGE* out, const RANGE& request,
                                  uint64_t ownerId, bool contiguous, SmsPage1* page,
                                  CmsAllocator* child) {
    *out = RANGE{0, 0};
    CFileSystemRefs1* volume = Volume();
    if (ctx == nullptr || volume == nullptr || m_allocatorTable == nullptr || request.Length == 0) {
        return api::kNtInvalidParameter;
    }
    Result status = LockTableAllocator(ctx);
    if (status != api::kOk) {
        return status;
    }
    // A start of 0 means no preference, and the search resumes after the run handed out last.
    RANGE want{request.Start != 0 ? request.Start : m_nextHint, request.Length};
    bool setUp = false;
    bool ownAction = false;
    uint32_t set = 0;
    SmsUndoRecord1* record = nullptr;
    SmsTopLevelAction1 action{};
    ResrvUndo1 reservation{0, this, 0};

    // A call that finds the filtered view already current is nested in another one on this
    // allocator. It then uses that view and leaves persisting, purging and the undo record to the
    // outer call.
    if (m_currentView != &m_filteredView) {
        m_currentView = &m_filteredView;
        setUp = true;
        // A volume allocator already inside a volume allocation action gets neither a record nor
        // an action of its own.
        if (!(IsVolumeAllocator() && (ctx->Flags & kRefs1CtxVolumeAllocAction) != 0)) {
            record = m_allocatorTable->AllocateUndo(ctx, kRefs1UndoTableAllocation,
                                                    sizeof(SmsAllocRunUndo1), 0);
            if (record == nullptr) {
                status = REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
            } else {
                ctx->BeginTopLevelAction(&action, true);
                ownAction = true;
                // The set mask collects the flags this call turns on itself, so clearing them at
                // the end leaves those the caller had set.
                if ((ctx->Flags & kRefs1CtxCollapseActions) == 0) {
                    set |= kRefs1CtxCollapseActions;
                }
                if (IsVolumeAllocator() && (ctx->Flags & kRefs1CtxVolumeAllocAction) == 0) {
                    set |= kRefs1CtxVolumeAllocAction;
                }
                ctx->Flags |= set;
                if (IsMediumAllocator() &&
                    (ctx->Flags & (kRefs1CtxReserved | kRefs1CtxNoTreeReservation)) == 0 &&
                    (ctx->Flags & kRefs1CtxSecondReserveMask) != kRefs1CtxSecondReserve) {
                    uint64_t amount = want.Length;
                    // The amount is passed by reference and may come back smaller; the request
                    // shrinks with it so that no more is taken than was reserved.
                    status = volume->ReserveForFailableOperation(ctx, amount, false, &reservation);
                    if (status == api::kOk) {
                        want.Length = std::min(want.Length, amount);
                    }
                }
                if (status == api::kOk && !IsVolumeAllocator()) {
                    status = m_allocatorTable->EnqueueTreeUpdate(ctx, 1);
                }
            }
        }
    }

    bool found = false;
    uint64_t limit = 1024;
    // The first pass tries the existing regions; each later pass follows a growth. Pass numbers 0
    // to 15 search, and number 16 gives up.
    for (uint32_t pass = 0; status == api::kOk && !found; ++pass) {
        if (pass == kMaxPasses) {
            status = REFS_ERROR(ctx->Log(), api::kNtDiskFull, kSource);
            break;
        }
        if (IsVolumeAllocator() && m_granularityShift == 0) {
            // The factor applies before the first search as well: the limits run 10240, 102400 and
            // so on. Allocators with a nonzero granularity shift search without a limit.
            limit *= 10;
        }
        bool limited = false;
        status = SearchPass(ctx, want, contiguous, m_granularityShift == 0 ? limit : UINT64_MAX,
                            out, &found, &limited);
        if (status != api::kOk || found) {
            break;
        }
        // Without a parent there is nowhere to get more regions from, so one failed pass is final.
        if (m_parent == nullptr) {
            status = api::kNtDiskFull;
            break;
        }
        status = GrowFromParent(ctx, ownerId);
    }
    if (status == api::kOk && page != nullptr) {
        status = CopyPageToRun(ctx, page, *out);
    }

    if (status == api::kOk) {
        // Updated on success alone, so a failed call does not move the place where the next search
        // begins.
        m_nextHint = out->Start + out->Length;
    }
    if (setUp) {
        if (status == api::kOk) {
            status = PersistFilteredView(ctx);
        }
        // Runs after failures too. Otherwise the view would stay current, and the next call would
        // take itself for a nested one.
        PurgeFilteredView(ctx);
        m_currentView = m_allocatorTable;
    }
    if (ownAction) {
        if (status == api::kOk) {
            // Commit follows the persist step, so a failed persist reaches the abort branch
            // instead.
            status = ctx->CommitTopLevelAction(&action);
        } else {
            ctx->AbortTopLevelAction(&action);
        }
    }
    if (record != nullptr) {
        if (status == api::kOk) {
            // An abort of the caller frees the run again.
            SmsAllocRunUndo1 payload{*out, ownerId, this, 0, child, 0, 0};
            // The run uses up clusters reserved earlier, so the counters go down here and the
            // payload notes which ones to raise on undo. For a run of 8 under kRefs1CtxReserved,
            // the reserved count drops by 8, and the payload carries 8 with the raise flags.
            if (IsMediumAllocator() && (ctx->Flags & kRefs1CtxNoTreeReservation) == 0) {
                if ((ctx->Flags & kRefs1CtxReserved) != 0) {
                    Lower(volume->ReservedCount(), out->Length);
                    if (child != nullptr) {
                        Lower(child->TreeUpdateReservation(), out->Length);
                    }
                    payload.ReservationFlags = kResrvRaiseTreeUpdate | kResrvRaiseReserved;
                } else if ((ctx->Flags & kRefs1CtxSecondReserveMask) == kRefs1CtxSecondReserve) {
                    Lower(volume->SecondReservedCount(), out->Length);
                    payload.ReservationFlags = kResrvRaiseSecond;
                }
                // A zero flag word makes UndoAllocation skip the counters, and the cluster count
                // is kept at zero to match.
                payload.ReservationClusters = payload.ReservationFlags != 0 ? out->Length : 0;
            }
            m_allocatorTable->FormatUndoRecord(ctx, record, nullptr, &payload);
        } else {
            m_allocatorTable->FreeUndo(record);
        }
    }
    if (status != api::kOk && page != nullptr && (page->Flags & kPageNoDiskContent) != 0) {
        page->Flags &= ~kPageNewerCopy;
    }
    ctx->Flags &= ~set;
    // The reservation made above covers just the duration of this call, so it is given back on
    // success as well as on failure.
    if (reservation.Flags != 0) {
        volume->ProcessReservationUndo(&reservation);
    }
    UnlockTableAllocator(ctx);
    // A run may have been found before a later step failed, so the output is cleared to keep the
    // caller from using it.
    if (status != api::kOk) {
        *out = RANGE{0, 0};
    }
    return status;
}

// Reverses a finished allocation from its undo payload. It works on the allocator named there, not
// on the object it is called on, and takes that allocator's lock itself.
Result CmsAllocator::UndoAllocation(CmsTrCtx1* ctx, const SmsAllocRunUndo1& payload) {
    CmsAllocator* allocator = payload.Allocator;
    if (allocator == nullptr || payload.Run.Length == 0) {
        return api::kNtInvalidParameter;
    }
    Result status = allocator->LockTableAllocator(ctx);
    if (status == api::kOk) {
        // The first false selects freeing; a run of 8 blocks has its 8 blocks released under the
        // recorded owner.
        status =
            allocator->AllocateFreeSimple(ctx, payload.Run, payload.OwnerId, false, true, nullptr);
        allocator->UnlockTableAllocator(ctx);
    }
    CFileSystemRefs1* volume = allocator->Volume();
    // The counters are restored even when locking or freeing failed, and the status of that
    // failure is still what the caller gets.
    if (volume != nullptr && payload.ReservationFlags != 0) {
        ResrvUndo1 reservation{payload.ReservationClusters, payload.ReservationAllocator,
                               payload.ReservationFlags};
        volume->ProcessReservationUndo(&reservation);
    }
    return status;
}

}  // namespace VOZD
