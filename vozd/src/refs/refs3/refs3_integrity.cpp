// The integrity state of the volume's clusters, kept as allocation region
// rows: a set bit (an "allocated" bit of the row form) is a cluster whose
// data its container's checksums cover; the clear count is the row's free
// count; a stretch no row describes reads as set.
#include "vozd/src/refs/refs3/refs3_integrity.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_alloc_internal.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_region.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

using alloc_detail::DeleteRegionRow;
using alloc_detail::FindRowHolding;
using alloc_detail::InsertRegionRow;
using alloc_detail::IsValidRegionRow;
using alloc_detail::RegionKey;
using alloc_detail::RegionOf;
using alloc_detail::TestBit;

namespace {

// Reads, changes and saves the integrity bits through a cache of region rows kept in front of a B+
// table. Init or AttachTable must supply the table before bits can be read or changed. Reads look
// in the view first and fall back to the table; changes pull the region's row into the view and
// are made there. At a checkpoint PersistFilteredView writes the dirty rows to the table, while
// PurgeFilteredView drops the view together with changes not yet written.
constexpr const char* kSource = "cntrrefs";
constexpr uint32_t kInsertSplit = 50;
// Region steps one call takes at most before it is taken for a loop.
constexpr uint32_t kMaxSteps = 1u << 20;
// The allocator flag set while the view is persisted.
constexpr uint32_t kAllocatorPersisting = 0x1;

api::IBaseLog* LogOf(CmsTrCtx* ctx, CFileSystemRefs* volume) {
    if (ctx != nullptr) {
        return ctx->Log();
    }
    return volume != nullptr ? volume->GetLog() : nullptr;
}

// Bits run from the low end of each byte: bit 10 is mask 0x04 of byte 1. The other bits of the
// byte are kept.
void PutBit(uint8_t* bitmap, uint64_t bit, bool value) {
    if (value) {
        bitmap[bit / 8] = uint8_t(bitmap[bit / 8] | (1u << (bit & 7)));
    } else {
        bitmap[bit / 8] = uint8_t(bitmap[bit / 8] & ~(1u << (bit & 7)));
    }
}

}  // namespace

CmsIntegrityState::CmsIntegrityState(api::IBaseMemoryManager* mm, CFileSystemRefs* volume)
    : UMemBased(mm), m_volume(volume) {}

CmsIntegrityState::~CmsIntegrityState() {
    if (m_view != nullptr) {
        m_view->Lite().DeleteAll();
        m_view->Release();
        m_view = nullptr;
    }
    if (m_uniform != nullptr) {
        m_uniform->DeleteAll();
        delete m_uniform;
        m_uniform = nullptr;
    }
    if (m_table != nullptr) {
        m_table->Release();
        m_table = nullptr;
    }
}

Result CmsIntegrityState::MakeView(CmsTrCtx* ctx) {
    if (m_view == nullptr) {
        m_view = CmsAllocatorBase::NewFilteredAvlView(m_pMM);
    }
    if (m_uniform == nullptr) {
        m_uniform = new (m_pMM) CmsRangeMap(m_pMM);
    }
    if (m_view == nullptr || m_uniform == nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kErrNoMemory, kSource);
    }
    return api::kOk;
}

// The table goes into m_table as the last step, so a failed call on a fresh object leaves that
// member null and Init or AttachTable can be tried again. A second call on an object that has its
// table is refused.
Result CmsIntegrityState::Init(CmsTrCtx* ctx, bool existing, LcnWithChecksum* root) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    CmsSchemaTable* schemas = m_volume != nullptr ? m_volume->GetSchemaTable() : nullptr;
    const SmsSchemaAndProperty* schema =
        schemas != nullptr ? schemas->Find(kRefs3IntegrityTableSchema) : nullptr;
    if (ctx == nullptr || schema == nullptr || root == nullptr || m_table != nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    Result status = MakeView(ctx);
    if (status != api::kOk) {
        return status;
    }
    // A new volume whose root reference has no first cluster gets its page here, before the table
    // is built over the tuple in root.
    if (!existing && root->Tuple.Lcn[0] == 0) {
        status = Refs3AllocateRootPage(ctx, m_volume, root, TierMediaAny);
        if (status != api::kOk) {
            return status;
        }
    }
    CmsBPlusTable* table = m_volume->ProduceBTableObject(
        schema, existing ? root : nullptr, existing ? nullptr : &root->Tuple,
        m_volume->GetClustersPerMetadataPage(), false);
    if (table == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    table->SetTableFlags(kRefs3IntegrityTableFlags);
    const SmsBigIdentifier id{0, kRefs3IntegrityTableObject};
    status = table->CreateIndex(ctx, nullptr, &id, existing, 0, nullptr, false, nullptr);
    if (status != api::kOk) {
        // The table is not in m_table yet, so the destructor would miss it: the reference has to
        // be dropped here.
        table->Release();
        return REFS_ERROR(log, status, kSource);
    }
    m_table = table;
    return api::kOk;
}

Result CmsIntegrityState::AttachTable(CmsTrCtx* ctx, CmsTable* table) {
    if (table == nullptr || m_table != nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtInvalidParameter, kSource);
    }
    const Result status = MakeView(ctx);
    if (status != api::kOk) {
        return status;
    }
    // This object's own reference, dropped by the destructor; the caller keeps the one it had.
    table->AddRef();
    m_table = table;
    return api::kOk;
}

uint32_t CmsIntegrityState::ViewRowCount() const {
    return m_view != nullptr ? m_view->Lite().Count() : 0;
}

// Looks the cluster up with a one-cluster key and hands out a pointer into the view's own row, so
// edits through it change the view. The pointer is good while that row stays there: after a cut or
// a purge, pin again. A failure leaves *out as it was.
Result CmsIntegrityState::PinViewRow(CmsTrCtx* ctx, uint64_t cluster, SmsAllocationRegion** out,
                                     uint32_t* rowLength) {
    const RegionKey key{cluster, 1};
    const CmsKey k = key.Key();
    CmsRow row;
    SmsQuickIndex quick;
    quick.Clear();
    const Result status =
        m_view->Lite().PinInIndex(ctx, m_view->PropertyDef(), &k, 0, &row, nullptr, &quick);
    if (status != api::kOk) {
        return status;
    }
    if (!IsValidRegionRow(row)) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtCorruptTable, kSource);
    }
    *out = RegionOf(row);
    if (rowLength != nullptr) {
        *rowLength = row.ValueLength;
    }
    return api::kOk;
}

Result CmsIntegrityState::GetRangeBitmap(CmsTrCtx* ctx, const RANGE& range, uint8_t* bitmap,
                                         uint32_t bitCount) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    if (ctx == nullptr || bitmap == nullptr || m_table == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint64_t n = std::min<uint64_t>(bitCount, range.Length);
    (void)m_table->EnterTree(ctx);
    CmsRowWithBuffer row(m_pMM);
    uint64_t at = 0;
    for (uint32_t step = 0; at < n; ++step) {
        if (step == kMaxSteps) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        const uint64_t cluster = range.Start + at;
        // The view comes first because it may hold changes that the table has not received yet.
        // The table is asked when the view has no row for the cluster.
        Result status = FindRowHolding(ctx, m_view, cluster, &row);
        if (status == api::kNtNotFound) {
            RANGE gap{};
            status =
                CmsRegionFactory::PinRowInRange(ctx, m_table, RANGE{cluster, n - at}, &row, &gap);
            // A gap with a length means the cluster itself has no row, and the whole gap is
            // answered at once; not found means that no row follows in the rest of the range.
            if (status == api::kNtNotFound || (status == api::kOk && gap.Length != 0)) {
                // No row: set.
                const uint64_t length = status == api::kOk ? gap.Length : n - at;
                for (uint64_t i = 0; i < length && at < n; ++i, ++at) {
                    PutBit(bitmap, at, true);
                }
                continue;
            }
        }
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        if (!IsValidRegionRow(row.Row)) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        const SmsAllocationRegion* region = RegionOf(row.Row);
        // The sums below rely on this: a region starting after the cluster would make the bit
        // index wrap, and one ending before it would bring no progress.
        if (cluster < region->Start || cluster >= region->End()) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        // For range {100, 20} with bitCount 16 and a region {96, 8}, n is 16 and end is 104 - 100
        // = 4, so this turn fills bits 0 to 3 from region bits 4 to 7 and the next starts at
        // cluster 104.
        const uint64_t end = std::min<uint64_t>(region->End() - range.Start, n);
        for (; at < end; ++at) {
            const bool set = region->IsBitmap()
                                 ? TestBit(region->Bitmap(), range.Start + at - region->Start)
                                 : region->FreeCount == 0;
            PutBit(bitmap, at, set);
        }
    }
    return api::kOk;
}

// Changes the part of the range that lies in this region and leaves the rest to the caller. Needs
// a bitmap region that holds the range's start.
Result CmsIntegrityState::SetClearIntegrityStateBitmapRegion(const RANGE& range,
                                                             SmsAllocationRegion* region, bool set,
                                                             bool* changed) {
    if (changed != nullptr) {
        *changed = false;
    }
    if (region == nullptr || !region->IsBitmap() || range.Start < region->Start ||
        range.Start >= region->End()) {
        return api::kNtInvalidParameter;
    }
    const uint64_t d = range.Start - region->Start;
    const uint64_t k = std::min<uint64_t>(range.Length, region->Length - d);
    uint8_t* bits = region->Bitmap();
    // Counting the set bits first tells whether anything will change and by how much the free
    // count moves. With k = 8 and 3 bits set, setting lowers the count by 5 and clearing raises it
    // by 3.
    uint64_t setBits = 0;
    for (uint64_t b = d; b < d + k; ++b) {
        setBits += TestBit(bits, b) ? 1 : 0;
    }
    // Marked before the early return, so the checkpoint writes the row even when the bits already
    // had the wanted state.
    region->Flags |= kRefs3RegionDirty;
    if (set ? setBits == k : setBits == 0) {
        return api::kOk;
    }
    for (uint64_t b = d; b < d + k; ++b) {
        PutBit(bits, b, set);
    }
    // The count follows the bits within limits: it stops at zero when bits are set and at the
    // region's length when they are cleared, so a count that disagrees with the bitmap does not
    // wrap below zero.
    if (set) {
        region->FreeCount =
            uint16_t(region->FreeCount - std::min<uint64_t>(k - setBits, region->FreeCount));
    } else {
        region->FreeCount =
            uint16_t(std::min<uint64_t>(region->FreeCount + setBits, region->Length));
    }
    if (changed != nullptr) {
        *changed = true;
    }
    return api::kOk;
}

// The row found is left in a local buffer, so callers that want to edit it look it up again with
// PinViewRow. PreCowForWrite uses populated to learn how far the view was filled.
Result CmsIntegrityState::Populate(CmsTrCtx* ctx, uint64_t cluster, uint64_t length,
                                   RANGE* populated) {
    const RegionKey key{cluster, 1};
    const CmsKey k = key.Key();
    CmsRowWithBuffer row(m_pMM);
    const RANGE span{cluster, length};
    return CmsRegionFactory::PopulateRowInFilteredView(ctx, m_table, m_view, nullptr, span, span,
                                                       &k, &row, populated, nullptr);
}

// Walks the range region by region: a bitmap row is edited in place, a uniform row already in the
// wanted state is stepped over, and a uniform row in the other state is cut. An error part way
// leaves earlier regions changed, and changed tells whether there were such regions.
Result CmsIntegrityState::SetClearIntegrityState(CmsTrCtx* ctx, const RANGE& range, bool set,
                                                 bool* changed, bool) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    if (changed != nullptr) {
        *changed = false;
    }
    if (ctx == nullptr || m_table == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    RANGE left = range;
    for (uint32_t step = 0; left.Length != 0; ++step) {
        if (step == kMaxSteps) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        SmsAllocationRegion* region = nullptr;
        Result status = PinViewRow(ctx, left.Start, &region, nullptr);
        if (status == api::kNtNotFound) {
            status = Populate(ctx, left.Start, left.Length, nullptr);
            if (status == api::kOk) {
                status = PinViewRow(ctx, left.Start, &region, nullptr);
            }
        }
        if (status != api::kOk) {
            return status;
        }
        if (region->IsBitmap()) {
            bool any = false;
            status = SetClearIntegrityStateBitmapRegion(left, region, set, &any);
            if (status != api::kOk) {
                return status;
            }
            if (changed != nullptr && any) {
                *changed = true;
            }
            // A bitmap whose bits are all equal has its extent noted in m_uniform, whether or not
            // this call changed it.
            if (region->FreeCount == 0 || region->FreeCount == region->Length) {
                status = m_uniform->AddRange(ctx, RANGE{region->Start, region->Length});
                if (status != api::kOk) {
                    return REFS_ERROR(log, status, kSource);
                }
            }
            // Steps to the end of the region or of the range, whichever is nearer: {100, 20}
            // against a region ending at 104 leaves {104, 16}.
            const uint64_t done = std::min(left.Length, region->End() - left.Start);
            left.Start += done;
            left.Length -= done;
            continue;
        }
        const bool already = set ? region->FreeCount == 0 : region->FreeCount != 0;
        if (already) {
            const uint64_t done = std::min(left.Length, region->End() - left.Start);
            left.Start += done;
            left.Length -= done;
            continue;
        }
        // The uniform region is cut so that only the range changes.
        const RegionKey key{left.Start, 1};
        const CmsKey k = key.Key();
        RANGE consumed = left;
        // consumed goes in as what is left and is expected back with its start moved past the
        // clusters handled. region is not used after this call, since the cut can replace its row;
        // the next turn pins again.
        status = CmsRegionFactory::AllocateFreeRangeRegion(ctx, m_table, m_view, nullptr, &consumed,
                                                           false, region, &k, set, false, nullptr);
        if (status != api::kOk) {
            return status;
        }
        if (changed != nullptr) {
            *changed = true;
        }
        if (consumed.Start <= left.Start) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        left = consumed;
    }
    return api::kOk;
}

Result CmsIntegrityState::PopulateAndPinRowInFilteredView(CmsTrCtx* ctx, const RANGE& range,
                                                          SmsAllocationRegion** out,
                                                          SmsQuickIndex*) {
    if (out == nullptr || ctx == nullptr || m_table == nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtInvalidParameter, kSource);
    }
    *out = nullptr;
    Result status = PinViewRow(ctx, range.Start, out, nullptr);
    if (status == api::kNtNotFound) {
        // A zero-length range still names its start, so one cluster is asked for.
        status = Populate(ctx, range.Start, range.Length != 0 ? range.Length : 1, nullptr);
        if (status == api::kOk) {
            status = PinViewRow(ctx, range.Start, out, nullptr);
        }
    }
    return status;
}

// Gives the caller a bitmap row that holds the range's start and can be edited bit by bit. An
// existing bitmap row is handed out as it is; a uniform one is split into up to three rows.
Result CmsIntegrityState::PopulateAndCreateBitmapRegionInFilteredView(CmsTrCtx* ctx,
                                                                      const RANGE& range,
                                                                      SmsAllocationRegion** out) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    SmsAllocationRegion* region = nullptr;
    Result status = PopulateAndPinRowInFilteredView(ctx, range, &region, nullptr);
    if (status != api::kOk) {
        return status;
    }
    if (region->IsBitmap()) {
        region->Flags |= kRefs3RegionDirty;
        *out = region;
        return api::kOk;
    }
    // A uniform region: a bitmap row in the same state for the range (at
    // most one granule), the rest of the region kept uniform around it.
    const uint64_t granule = m_volume->GetRegionGranularity();
    // The range is clipped to the region first, so it is the clipped length that must fit one
    // granule.
    const uint64_t end = std::min(range.Start + range.Length, region->End());
    if (range.Length == 0 || end - range.Start > granule) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    // A copy, because region points into the row deleted below while its bounds, state and stamp
    // are still needed.
    const SmsAllocationRegion cut = *region;
    const uint32_t mode = (cut.FreeCount == 0 ? CmsRegionFactory::kCreateAllocated : 0u) |
                          CmsRegionFactory::kCreateNoUndo;
    // A region {0, 1024} and a range {256, 64} give {0, 256}, {256, 64} and {320, 704}. At an edge
    // of the region the outer part has length zero and gets no row.
    const RANGE parts[3] = {{cut.Start, range.Start - cut.Start},
                            {range.Start, end - range.Start},
                            {end, cut.End() - end}};
    SmsPreAllocatedRow pre[3] = {};
    // The new rows are made before the old one is deleted, so a failure here leaves the view's row
    // in place.
    for (int i = 0; i < 3 && status == api::kOk; ++i) {
        if (parts[i].Length != 0) {
            const uint16_t flags = i == 1 ? kRefs3RegionBitmap : kRefs3RegionRange;
            status = CmsRegionFactory::CreateRegion(ctx, m_table, m_view, nullptr, parts[i], flags,
                                                    mode, nullptr, &cut.Stamp, nullptr, &pre[i]);
        }
    }
    if (status == api::kOk) {
        // The old row must go before the new ones are added, as its clusters overlap theirs.
        status = DeleteRegionRow(ctx, m_view, cut.Start);
    }
    // Runs through all three parts even after an error, so that each prepared row the view did not
    // take is freed.
    for (int i = 0; i < 3; ++i) {
        bool added = false;
        if (status == api::kOk && pre[i].Key != nullptr) {
            const CmsRow row(pre[i].Key, pre[i].KeyLength, pre[i].Value, pre[i].ValueLength);
            status =
                m_view->Lite().AddToIndex(ctx, m_view->PropertyDef(), &row, 0, nullptr, &pre[i]);
            added = status == api::kOk;
        }
        if (!added) {
            // A row the view took is its own now.
            CmsAvlTableLite::CleanupPreAllocatedRow(&pre[i], m_pMM);
        }
    }
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    status = PinViewRow(ctx, range.Start, &region, nullptr);
    if (status == api::kOk) {
        region->Flags |= kRefs3RegionDirty;
        *out = region;
    }
    return status;
}

// Fills the view without changing a bit. A missing argument or table counts as nothing to do, not
// as an error.
Result CmsIntegrityState::PreCowForWrite(CmsTrCtx* ctx, SmsPage* page) {
    if (ctx == nullptr || page == nullptr || m_table == nullptr) {
        return api::kOk;
    }
    RANGE runs[4];
    uint32_t count = 0;
    for (uint64_t lcn : page->RealTuple.Lcn) {
        if (lcn == 0) {
            continue;
        }
        // Neighbouring clusters are joined to save lookups: 100, 101, 102 and 200 become {100, 3}
        // and {200, 1}. Each non-zero slot adds at most one run, so runs must have as many entries
        // as the tuple has slots.
        if (count != 0 && runs[count - 1].Start + runs[count - 1].Length == lcn) {
            ++runs[count - 1].Length;
        } else {
            runs[count++] = RANGE{lcn, 1};
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        RANGE left = runs[i];
        for (uint32_t step = 0; left.Length != 0 && step < kMaxSteps; ++step) {
            RANGE populated{};
            const Result status = Populate(ctx, left.Start, left.Length, &populated);
            if (status == api::kNtNotFound) {
                break;
            }
            if (status != api::kOk) {
                return status;
            }
            const uint64_t end = populated.Start + populated.Length;
            // A fill that ends before the start would make the subtraction below wrap, and one
            // that ends on it would bring no progress.
            if (end <= left.Start) {
                break;
            }
            const uint64_t done = std::min(left.Length, end - left.Start);
            left.Start += done;
            left.Length -= done;
        }
    }
    return api::kOk;
}

// A stored row of the same extent is updated in place. Otherwise the stored rows that overlap the
// new one are deleted before the insert, so that no cluster is described by two rows.
Result CmsIntegrityState::WriteViewRow(CmsTrCtx* ctx, const CmsRow& row) {
    const SmsAllocationRegion* region = RegionOf(row);
    CmsRowWithBuffer stored(m_pMM);
    Result status = FindRowHolding(ctx, m_table, region->Start, &stored);
    if (status == api::kOk && IsValidRegionRow(stored.Row) &&
        RegionOf(stored.Row)->Start == region->Start &&
        RegionOf(stored.Row)->Length == region->Length) {
        // The first 16 bytes of a region's value double as its key, hence the same pointer for
        // both.
        const CmsRow update(row.Value, 16, row.Value, row.ValueLength);
        return m_table->IsMetaTable() ? m_table->UpdateMetaRow(ctx, &update)
                                      : m_table->UpdateInIndex(ctx, &update);
    }
    if (status == api::kOk) {
        // A row of other extent holds the start: the view row replaces it.
        status = DeleteRegionRow(ctx, m_table, region->Start);
    }
    if (status != api::kOk && status != api::kNtNotFound) {
        return status;
    }
    // Rows the new one overlaps further on go as well.
    for (uint32_t step = 0; step < kMaxSteps; ++step) {
        RANGE gap{};
        // Each turn finds one overlapping row for deletion, until none is left. For a new {0, 256}
        // over stored {0, 64}, {64, 64} and {128, 128}, the first went above and two turns here
        // remove the others.
        status = CmsRegionFactory::PinRowInRange(ctx, m_table, RANGE{region->Start, region->Length},
                                                 &stored, &gap);
        if (status != api::kOk) {
            break;
        }
        status = DeleteRegionRow(ctx, m_table, RegionOf(stored.Row)->Start);
        if (status != api::kOk) {
            return status;
        }
    }
    if (status != api::kNtNotFound) {
        return status;
    }
    // The stored row carries no view marks.
    CmsRowWithBuffer copy(m_pMM);
    // Copied so that the flag is cleared in the stored form alone and the view's row keeps it.
    status = copy.Copy(row);
    if (status != api::kOk) {
        return status;
    }
    RegionOf(copy.Row)->Flags &= uint16_t(~kRefs3RegionMemoryOnly);
    return InsertRegionRow(ctx, m_table, RegionOf(copy.Row), copy.Row.ValueLength, kInsertSplit);
}

// The order matters: lock the allocator, raise the marks, write the dirty rows, persist the
// allocator's own view, clear the dirty flags, then restore the marks and unlock. Errors met while
// the marks are up run through the same ending, so do not return early from there.
Result CmsIntegrityState::PersistFilteredView(CmsTrCtx* ctx) {
    if (ctx == nullptr || (ctx->Flags2 & kRefs3Ctx2Checkpoint) == 0) {
        return api::kOk;
    }
    if (m_table == nullptr || m_view == nullptr) {
        return api::kOk;
    }
    api::IBaseLog* log = LogOf(ctx, m_volume);
    CmsGlobalAllocator* global = m_volume->GetGlobalAllocator();
    Result status = global != nullptr ? global->LockTableAllocator(ctx) : api::kOk;
    if (status != api::kOk) {
        return status;
    }
    // Remembered so that a call made with the marks already up leaves them up for whoever raised
    // them.
    const bool markWasSet = (ctx->Flags2 & kRefs3Ctx2PersistingView) != 0;
    const bool allocatorWasSet =
        global != nullptr && (global->GetAllocatorFlags() & kAllocatorPersisting) != 0;
    ctx->Flags2 |= kRefs3Ctx2PersistingView;
    if (global != nullptr) {
        global->SetAllocatorFlags(global->GetAllocatorFlags() | kAllocatorPersisting);
    }
    SmsQuickIndex quick;
    quick.Clear();
    CmsRow row;
    status =
        m_view->Lite().PinInIndex(ctx, m_view->PropertyDef(), nullptr, 0x2, &row, nullptr, &quick);
    for (uint32_t step = 0; status == api::kOk; ++step) {
        if (step == kMaxSteps || !IsValidRegionRow(row)) {
            status = api::kNtCorruptTable;
            break;
        }
        if ((RegionOf(row)->Flags & kRefs3RegionDirty) != 0) {
            status = WriteViewRow(ctx, row);
            if (status != api::kOk) {
                break;
            }
        }
        status = m_view->Lite().PinNextInIndex(kRefs3EnumForward, &row, nullptr, &quick);
    }
    // Both codes mean that the walk ended normally, on an empty view or after its last row. Other
    // codes skip the allocator's view and leave the dirty flags up.
    if (status == api::kNtNotFound || status == api::kNtNoMoreMatches) {
        status = global != nullptr ? global->PersistFilteredView(ctx) : api::kOk;
        if (status == api::kOk) {
            quick.Clear();
            Result walk = m_view->Lite().PinInIndex(ctx, m_view->PropertyDef(), nullptr, 0x2, &row,
                                                    nullptr, &quick);
            while (walk == api::kOk) {
                // Cleared in a second walk, once the allocator's view is stored too, so a failed
                // checkpoint leaves the rows dirty for a later one.
                RegionOf(row)->Flags &= uint16_t(~kRefs3RegionDirty);
                walk = m_view->Lite().PinNextInIndex(kRefs3EnumForward, &row, nullptr, &quick);
            }
            // Emptying here loses no change, since the dirty rows have just been written. At 10000
            // rows the view is kept; at 10001 it is dropped and refilled on demand.
            if (m_view->Lite().Count() > kRefs3IntegrityViewLimit) {
                m_view->Lite().DeleteAll();
            }
        }
    }
    if (status == api::kNtCorruptTable) {
        status = api::kNtFailoverFailed;
    }
    if (status == api::kNtFailoverFailed) {
        const SmsBigIdentifier id{0, kRefs3IntegrityTableObject};
        m_volume->NotifyUnrecoverableMetadata(status, kRefs3IntegrityPersistLocation, &id);
    }
    if (!markWasSet) {
        ctx->Flags2 &= ~kRefs3Ctx2PersistingView;
    }
    if (global != nullptr) {
        // The call that raised the allocator's mark is the one to purge its view and lower the
        // mark, and both happen while the lock is still held.
        if (!allocatorWasSet) {
            (void)global->PurgeFilteredView(ctx);
            global->SetAllocatorFlags(global->GetAllocatorFlags() & ~kAllocatorPersisting);
        }
        global->UnlockTableAllocator(ctx);
    }
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

// Dirty rows go too, so changes not yet persisted are lost and lookups see the table's state
// again. m_uniform is left as it is.
Result CmsIntegrityState::PurgeFilteredView(CmsTrCtx*) {
    if (m_view != nullptr) {
        m_view->Lite().DeleteAll();
    }
    return api::kOk;
}

// No repair is tried: the call fails with the code that PersistFilteredView also uses for a
// corrupt row.
Result CmsIntegrityState::TriageCorruptChildInt(CmsTrCtx* ctx) {
    return REFS_ERROR(LogOf(ctx, m_volume), api::kNtFailoverFailed, kSource);
}

}  // namespace VOZD
