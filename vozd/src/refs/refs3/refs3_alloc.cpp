// The allocator base: region rows in the table and the filtered view, the
// table lock, the summary, freeing, the checks against the volume's maps,
// the undo records of an allocation, and the copy of a page to a new
// location that copy on write asks of it.
#include "vozd/src/refs/refs3/refs3_alloc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_alloc_internal.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_region.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

using namespace alloc_detail;

namespace {

constexpr uint32_t kPageWritePinned = 0x1000;
constexpr uint32_t kCopyPinFlags = 0x7;  // new, write, write intent
// Split percentage passed along when a dirty view row goes into the table as a new row.
// PopulateViewRow passes 0 instead, because its target is the in-memory view.
constexpr uint32_t kInsertSplitPercent = 50;
// Rows too large for the table are split at most this often in one persist.
constexpr uint32_t kMaxPersistSplits = 64;

// The built-in schema record of the allocator tables: the 24-byte head and
// the property definition (range keys, 184 bytes of root data).
struct DefaultSchema {
    // Aligned to 8 because DefaultTableSchema hands these bytes out reinterpreted as an
    // SmsSchemaAndProperty. With the definition placed at offset 24, 56 bytes remain for it, so a
    // larger SmsPropertyDef would need a larger array and a larger length value.
    alignas(8) uint8_t bytes[80];
    DefaultSchema() {
        std::memset(bytes, 0, sizeof(bytes));
        const uint32_t length = 80;
        const uint32_t offset = 24;
        std::memcpy(bytes, &length, 4);
        std::memcpy(bytes + 4, &offset, 4);
        SmsPropertyDef def{};
        def.DefinitionLength = sizeof(SmsPropertyDef);
        def.KeyType = MS_KEY_RANGE;
        // The range key type is what lets a one-cluster probe key find the row whose extent covers
        // that cluster. FindRowHolding and DeleteRegionRow both depend on it.
        def.RootCheckId = kRefs3AllocatorTableSchema;
        def.SchemaId = kRefs3AllocatorTableSchema;
        def.RootDataSize = kRefs3AllocatorSummaryBytes;
        def.MaxRowSize = 0x1000;
        std::memcpy(bytes + 24, &def, sizeof(def));
    }
};

// In-memory tables are pinned without a lookup stack, so the lookups below branch on this flag
// before they borrow one from the context.
bool IsInMemory(const CmsTable* table) {
    return (table->TableFlags() & kRefs3TableInMemory) != 0;
}

// The allocator table: a B+ table whose page-allocator reference the
// allocator can drop again (an allocator that serves its own table's pages
// would otherwise keep itself alive through it).
class CmsAllocatorTable final : public CmsBPlusTable {
public:
    using CmsBPlusTable::CmsBPlusTable;
    // Does nothing unless the table refers to exactly this allocator. The pointer is cleared
    // before the reference is dropped, so the table no longer names the allocator by the time
    // Release runs.
    void DetachAllocator(CmsAllocatorBase* allocator) {
        if (m_allocator == allocator && allocator != nullptr) {
            m_allocator = nullptr;
            allocator->Release();
        }
    }
};

}  // namespace

namespace alloc_detail {

namespace {

// A row a lookup for lcn answered must be a region row that holds lcn (or,
// for the next row, lies after it); a row saying otherwise is damage, and
// walks that trusted it could go backwards or read outside its bitmap.
Result CheckFound(const CmsRowWithBuffer* out, uint64_t lcn, bool holding) {
    // A region row stores its extent twice: the 16-byte key repeats the first 16 bytes of the
    // value, as InsertRegionRow writes it. A row where the two differ is treated as damage.
    if (!IsValidRegionRow(out->Row) || out->Row.Key.Length != 16 ||
        std::memcmp(out->Row.Key.Data, out->Row.Value, 16) != 0) {
        return api::kNtCorruptTable;
    }
    const SmsAllocationRegion* r = RegionOf(out->Row);
    // With lcn 100, a row covering 64 to 127 passes in both modes. A row starting at 128 passes
    // only when holding is false, and a row ending at or before 100 fails in both, since a walk
    // that accepted it would not move forward.
    if (r->End() <= lcn || (holding && r->Start > lcn)) {
        return api::kNtCorruptTable;
    }
    return api::kOk;
}

// The row is copied out before it is checked, so the caller keeps a private buffer that stays
// usable after the lookup stack has been returned. Changes made to that buffer do not reach the
// table by themselves.
Result CopyChecked(const CmsRow& row, CmsRowWithBuffer* out, uint64_t lcn, bool holding) {
    Result st = out->Copy(row);
    return st != api::kOk ? st : CheckFound(out, lcn, holding);
}

}  // namespace

Result FindRowHolding(CmsTrCtx* ctx, CmsTable* table, uint64_t lcn, CmsRowWithBuffer* out) {
    // A key of length 1 at lcn is enough, since the range key comparison matches the row whose
    // extent contains that cluster. The caller does not need to know where the row starts or how
    // long it is.
    const RegionKey key{lcn, 1};
    const CmsKey k = key.Key();
    CmsRow row;
    if (IsInMemory(table)) {
        Result st = table->PinInIndex(ctx, &k, 0, &row, nullptr, nullptr);
        if (st != api::kOk) {
            return st;
        }
        return CopyChecked(row, out, lcn, true);
    }
    LentStack stack(ctx);
    if (stack.get() == nullptr) {
        return stack.status();
    }
    Result st = table->PinInIndex(ctx, &k, 0, &row, stack.get(), nullptr);
    if (st != api::kOk) {
        return st;
    }
    return CopyChecked(row, out, lcn, true);
}

// Finds the region row that follows lcn, with kNtNotFound as the normal end of the walk. For an
// in-memory table the first lookup is an exact one, so a row that holds lcn itself is returned in
// preference to the one after it.
Result FindRowAfter(CmsTrCtx* ctx, CmsTable* table, uint64_t lcn, CmsRowWithBuffer* out) {
    const RegionKey key{lcn, 1};
    const CmsKey k = key.Key();
    CmsRow row;
    if (IsInMemory(table)) {
        // The failed exact lookup leaves its position in the quick index, and PinNextInIndex
        // continues from there. Both calls therefore have to share the same object.
        SmsQuickIndex quick;
        quick.Clear();
        Result st = table->PinInIndex(ctx, &k, 0, &row, nullptr, &quick);
        if (st == api::kOk) {
            return CopyChecked(row, out, lcn, false);
        }
        st = table->PinNextInIndex(ctx, &k, kRefs3EnumForward, 0, &row, nullptr, &quick);
        // On the in-memory path whatever failure comes back is reported as not found, while the
        // path for stored tables below passes other errors through.
        if (st != api::kOk) {
            return api::kNtNotFound;
        }
        return CopyChecked(row, out, lcn, false);
    }
    LentStack stack(ctx);
    if (stack.get() == nullptr) {
        return stack.status();
    }
    Result st = table->PinNextInIndex(ctx, &k, kRefs3EnumForward, 0, &row, stack.get(), nullptr);
    // The table can report the end of the rows in two ways; both are folded into kNtNotFound so
    // that callers test one status.
    if (st == api::kNtNoMoreMatches || st == api::kNtNotFound) {
        return api::kNtNotFound;
    }
    if (st != api::kOk) {
        return st;
    }
    return CopyChecked(row, out, lcn, false);
}

// The row points straight into the region: its first 16 bytes serve as the key and valueLength
// bytes from the same address as the value. For a bitmap region valueLength must include the
// bitmap, and the memory must stay valid during the call.
Result InsertRegionRow(CmsTrCtx* ctx, CmsTable* table, const SmsAllocationRegion* region,
                       uint32_t valueLength, uint32_t splitPercent) {
    const CmsRow row(region, 16, region, valueLength);
    uint64_t limit = 0;
    // Meta tables take their changes through a separate set of calls. The same choice is repeated
    // wherever this code inserts, updates or deletes a table row.
    if (table->IsMetaTable()) {
        return table->InsertMetaRow(ctx, &row, splitPercent, 0, nullptr, nullptr);
    }
    return table->AddToIndex(ctx, &row, splitPercent, 0, nullptr, nullptr, &limit, 0);
}

// The start cluster alone identifies the row, because a one-cluster range key matches the row that
// covers it.
Result DeleteRegionRow(CmsTrCtx* ctx, CmsTable* table, uint64_t start) {
    const RegionKey key{start, 1};
    const CmsKey k = key.Key();
    if (table->IsMetaTable()) {
        return table->DeleteMetaRow(ctx, &k, 0);
    }
    return table->DeleteFromIndex(ctx, &k, 0);
}

}  // namespace alloc_detail

// ---- runs ----

bool AreRangesOverlapping(const RANGE& a, const RANGE& b) {
    // Distances are compared instead of end positions, so ranges close to the top of the 64-bit
    // space do not wrap. For a = {10, 5} and b = {12, 1} the second test gives 2 < 5 and they
    // overlap; with a = {10, 2} it gives 2 < 2 and they merely touch.
    if (a.Start >= b.Start && a.Start - b.Start < b.Length) {
        return true;
    }
    return a.Start < b.Start && b.Start - a.Start < a.Length;
}

// Cuts off the front of r up to the end of upto. With r = {10, 10}, an upto ending at 15 leaves
// {15, 5}, one ending at 8 changes nothing, and one ending at 20 or later leaves the empty range
// {20, 0}.
void ConsumeToEndOfRange(RANGE* r, const RANGE& upto) {
    const uint64_t end = r->Start + r->Length;
    const uint64_t uptoEnd = upto.Start + upto.Length;
    if (uptoEnd < end) {
        if (uptoEnd > r->Start) {
            r->Length = end - uptoEnd;
            r->Start = uptoEnd;
        }
        return;
    }
    r->Start = end;
    r->Length = 0;
}

// Takes sub.Length clusters off the front of r and returns where sub ends: r = {10, 10} with sub =
// {10, 4} becomes {14, 6} and returns 14. If sub ends past r, r becomes empty at its end and the
// result is sub's end, or sub's start in strict mode.
uint64_t ConsumeRange(RANGE* r, const RANGE& sub, bool strict) {
    const uint64_t end = r->Start + r->Length;
    const uint64_t subEnd = sub.Start + sub.Length;
    if (end < subEnd || (strict && end < sub.Start)) {
        r->Start = end;
        r->Length = 0;
        return strict ? sub.Start : subEnd;
    }
    const uint64_t take = std::min(sub.Length, r->Length);
    r->Start += take;
    r->Length -= take;
    return subEnd;
}

// ---- life ----

CmsAllocatorBase::CmsAllocatorBase(api::IBaseMemoryManager* mm, CmsAllocatorBase* parent,
                                   bool container, bool global, uint64_t regionGranularity,
                                   uint32_t tableAllocationSize)
    : CmsReferenced(mm),
      m_parent(parent),
      m_regionClusters(regionGranularity),
      m_clustersPerPage(tableAllocationSize == 0 ? 1 : tableAllocationSize),
      m_view(mm, CmsRangeMap::Property(), kRefs3TableAllocatorAvl) {
    // The two flags steer later choices. The container flag picks the table flags and turns off
    // cluster translation in FreeLcns, while the global flag keeps the view switched on and leaves
    // out the undo record for counters.
    if (container) {
        m_allocatorFlags |= kRefs3AllocatorContainer;
    }
    if (global) {
        m_allocatorFlags |= kRefs3AllocatorGlobal;
    }
}

CmsAllocatorBase::~CmsAllocatorBase() {
    Teardown();
}

// Can run more than once: a failed InitializeAllocator calls it and the destructor calls it again,
// finding m_table null. The member is cleared before the table is released, so nothing reached
// from the release sees a table that is going away.
void CmsAllocatorBase::Teardown() {
    m_view.Lite().DeleteAll();
    if (m_table != nullptr) {
        CmsBPlusTable* table = m_table;
        m_table = nullptr;
        // If the allocator serves its own table's pages, the table holds a reference back to it,
        // and that cycle is broken before the table is released. The cast relies on m_table having
        // been created as a CmsAllocatorTable in InitializeAllocator.
        if (table->Allocator() == this) {
            static_cast<CmsAllocatorTable*>(table)->DetachAllocator(this);
        }
        table->Release();
    }
}

// The record is built once, on the first call, and shared from then on, so callers must treat it
// as read-only.
const SmsSchemaAndProperty* CmsAllocatorBase::DefaultTableSchema() {
    static const DefaultSchema schema;
    return reinterpret_cast<const SmsSchemaAndProperty*>(schema.bytes);
}

CmsAvlTable* CmsAllocatorBase::NewFilteredAvlView(api::IBaseMemoryManager* mm) {
    auto* view = new (mm) CmsAvlTable(mm, CmsRangeMap::Property(), kRefs3TableAllocatorAvl);
    return view;
}

// A count stored in the allocator takes precedence over the volume's own. Without either the
// result is 0, which callers have to read as unknown and not as an empty volume.
uint64_t CmsAllocatorBase::VolumeClusters(CmsTrCtx* ctx) const {
    if (m_clusterCount != 0) {
        return m_clusterCount;
    }
    return ctx != nullptr && ctx->Volume != nullptr ? ctx->Volume->GetClusterCount() : 0;
}

uint16_t CmsAllocatorBase::CurrentStamp(CmsTrCtx* ctx) const {
    const uint64_t sequence =
        ctx != nullptr && ctx->Volume != nullptr ? ctx->Volume->GetCheckpointSequence() : 0;
    // The stamp is the sequence number after the current one, cut to 16 bits, so it wraps:
    // sequence 65535 gives 0. Stamps can therefore be compared for equality but not ordered over
    // long spans. Without a volume the stamp is 1.
    return uint16_t(sequence + 1);
}

// Negative deltas work through unsigned wraparound: adding uint64_t(-24) takes 24 away. Nothing is
// clamped, so a caller that subtracts more than is counted leaves a huge value behind.
void CmsAllocatorBase::AdjustCounters(int64_t total, int64_t free) {
    m_summary.TotalClusters += uint64_t(total);
    m_summary.FreeClusters += uint64_t(free);
    m_summaryChanged = true;
}

void CmsAllocatorBase::EmptyCachedRuns() {
    std::memset(m_cachedRuns, 0, sizeof(m_cachedRuns));
    m_cachedRunCount = 0;
    m_cachedClusters = 0;
    m_cachedConsumed = 0;
}

// Creates the allocator's table and either opens its index or makes a new one. It may run once per
// allocator, since a table that is already set is refused; after a failed CreateIndex, Teardown
// clears m_table, so another attempt is possible.
Result CmsAllocatorBase::InitializeAllocator(CmsTrCtx* ctx, CmsCompositeBase* composite,
                                             CmsAllocatorBase* pageAllocator,
                                             const SmsSchemaAndProperty* schema,
                                             uint32_t tableNumber,
                                             const SmsBigIdentifier* identifier, bool open,
                                             TIER_MEDIA_TYPE media) {
    if (ctx == nullptr || ctx->Volume == nullptr || composite == nullptr || m_table != nullptr) {
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = ctx->Volume->GetLog();
    if (schema == nullptr) {
        schema = DefaultTableSchema();
    }
    auto* table =
        new (m_pMM) CmsAllocatorTable(nullptr, composite, schema, false, 0, nullptr, nullptr);
    if (table == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    // The table flags are set before CreateIndex, so the index is created or opened with them
    // already in force.
    table->SetTableFlags(IsContainerAllocator() ? kRefs3ContainerAllocatorTableFlags
                                                : kRefs3AllocatorTableFlags);
    m_table = table;
    m_media = media;
    const SmsBigIdentifier id =
        identifier != nullptr ? *identifier : SmsBigIdentifier{tableNumber, 0};
    Result st = table->CreateIndex(ctx, pageAllocator, &id, open, 0, nullptr, false, nullptr);
    if (st != api::kOk) {
        Teardown();
        return REFS_ERROR(log, st, kSource);
    }
    // The global allocator works in its view permanently, so SwitchViewOn returns false for it and
    // EndViewStep neither writes nor empties its view. Other allocators start with the view off
    // and switch it on for single steps.
    if (IsGlobal()) {
        m_allocatorFlags |= kRefs3AllocatorViewInUse;
    } else {
        m_allocatorFlags &= ~kRefs3AllocatorViewInUse;
    }
    return InitializeAllocatorSummary(ctx, open);
}

// Cached runs are dropped in both cases, because they describe an earlier state of the allocator.
// For a newly created table there is no stored summary to read, and m_summary keeps the values it
// has.
Result CmsAllocatorBase::InitializeAllocatorSummary(CmsTrCtx* ctx, bool load) {
    EmptyCachedRuns();
    if (!load) {
        return api::kOk;
    }
    if (m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    LentStack stack(ctx);
    if (stack.get() == nullptr) {
        return stack.status();
    }
    void* data = nullptr;
    uint32_t length = 0;
    Result st = m_table->PinDataWithRoot(ctx, false, &data, &length, stack.get(), false);
    if (st != api::kOk) {
        return st;
    }
    // A root record too short to hold the summary counts as corruption; without this check the
    // copy below would read past its end.
    if (data == nullptr || length < kRefs3AllocatorSummaryBytes) {
        return REFS_ERROR(ctx->Volume->GetLog(), api::kNtFileCorrupt, kSource);
    }
    // The data belongs to the pinned root page and is reachable only while the stack is held,
    // hence the copy into the member. What was just loaded equals what is stored, so the summary
    // starts out unchanged.
    std::memcpy(&m_summary, data, kRefs3AllocatorSummaryBytes);
    m_summaryChanged = false;
    return api::kOk;
}

// ---- the lock ----

Result CmsAllocatorBase::LockTableAllocator(CmsTrCtx* ctx) {
    if (m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    // Only the first lock by a context enters the tree; further calls from the same context just
    // raise the count. This lets FreeLcns or an undo handler hold the lock while calling methods
    // that take it again.
    if (m_lockHolder != ctx || m_lockCount == 0) {
        Result st = m_table->EnterTree(ctx);
        if (st != api::kOk) {
            return st;
        }
        m_lockHolder = ctx;
        m_lockCount = 0;
    }
    ++m_lockCount;
    return api::kOk;
}

void CmsAllocatorBase::UnlockTableAllocator(CmsTrCtx* ctx) {
    // A call from a context that does not hold the lock, or without a matching lock, is ignored.
    // When the count reaches zero the holder is forgotten, so the next LockTableAllocator enters
    // the tree again, even for the same context.
    if (m_lockHolder == ctx && m_lockCount != 0 && --m_lockCount == 0) {
        m_lockHolder = nullptr;
    }
}

// ---- the view ----

bool CmsAllocatorBase::SwitchViewOn() {
    // The result tells the caller whether it owns the switch and must be handed to EndViewStep. A
    // nested step gets false, and its changes stay in the view until the outer step writes them.
    if (IsViewInUse()) {
        return false;
    }
    m_allocatorFlags |= kRefs3AllocatorViewInUse;
    return true;
}

Result CmsAllocatorBase::EndViewStep(CmsTrCtx* ctx, bool switchedOn, Result status) {
    if (!switchedOn) {
        return status;
    }
    // Rows are written only after a successful step; after a failure the purge below simply
    // discards them. Persisting has to come first, since purging also removes dirty rows. A
    // failure to persist becomes the result, so the caller aborts its action.
    if (status == api::kOk) {
        status = PersistFilteredView(ctx);
    }
    PurgeFilteredView(ctx);
    m_allocatorFlags &= ~kRefs3AllocatorViewInUse;
    return status;
}

// Writes the dirty rows of the view to the table and leaves the view itself in place. A clean row
// is passed over, so the cost in table writes depends on what changed and not on how many rows
// were brought in.
Result CmsAllocatorBase::PersistFilteredView(CmsTrCtx* ctx) {
    if (m_table == nullptr || m_view.Lite().IsEmpty()) {
        return api::kOk;
    }
    CmsRowWithBuffer copy(m_pMM);
    CmsRowWithBuffer stored(m_pMM);
    uint32_t splits = 0;
    // The second pass walks from the first row again and writes rows that became dirty while the
    // first pass was running. When nothing new is dirty it changes nothing.
    for (uint32_t pass = 0; pass < 2; ++pass) {
        SmsQuickIndex quick;
        quick.Clear();
        CmsRow row;
        Result st = m_view.Lite().PinInIndex(ctx, m_view.PropertyDef(), nullptr, 0x2, &row, nullptr,
                                             &quick);
        while (st == api::kOk) {
            SmsAllocationRegion* region = RegionOf(row);
            if (!IsValidRegionRow(row)) {
                return REFS_ERROR(ctx->Volume->GetLog(), api::kNtCorruptTable, kSource);
            }
            if ((region->Flags & kRefs3RegionDirty) != 0) {
                // The dirty mark comes off before the copy is taken, so it is not stored in the
                // table. The memory-only mark is removed from the copy alone and stays on the
                // view's row. Error paths below put the dirty mark back.
                region->Flags &= uint16_t(~kRefs3RegionDirty);
                Result put = copy.Copy(row);
                if (put == api::kOk) {
                    RegionOf(copy.Row)->Flags &= uint16_t(~kRefs3RegionMemoryOnly);
                    // The table row with the same extent is replaced; none
                    // there: the row is inserted.
                    put = FindRowHolding(ctx, m_table, region->Start, &stored);
                    // An update in place is possible only when both start and length agree,
                    // because the extent is the row's key.
                    if (put == api::kOk && IsValidRegionRow(stored.Row) &&
                        RegionOf(stored.Row)->Start == region->Start &&
                        RegionOf(stored.Row)->Length == region->Length) {
                        const CmsRow update(copy.Row.Value, 16, copy.Row.Value,
                                            copy.Row.ValueLength);
                        put = m_table->IsMetaTable() ? m_table->UpdateMetaRow(ctx, &update)
                                                     : m_table->UpdateInIndex(ctx, &update);
                    } else if (put == api::kOk || put == api::kNtNotFound) {
                        // A table row of another extent in the way: the row
                        // does not fit (the table does not refuse overlaps
                        // itself).
                        put = FindRowAfter(ctx, m_table, region->Start, &stored);
                        // Say the view row covers 128 to 191. A table row starting at 160 lies
                        // inside it, so the row is reported as not fitting and gets split; a
                        // following row starting at 192 leaves room and the insert goes ahead.
                        if (put == api::kOk && IsValidRegionRow(stored.Row) &&
                            RegionOf(stored.Row)->Start < region->End()) {
                            put = api::kNtRangeNotFound;
                        } else if (put == api::kOk || put == api::kNtNotFound) {
                            put = InsertRegionRow(ctx, m_table, RegionOf(copy.Row),
                                                  copy.Row.ValueLength, kInsertSplitPercent);
                        }
                    }
                }
                // The split count runs over both passes. Once it is used up, kNtRangeNotFound
                // falls through to the general error path below instead of splitting forever.
                if (put == api::kNtRangeNotFound && splits < kMaxPersistSplits) {
                    // The row has not been written yet, so it must be dirty again before the
                    // split; otherwise the restarted walk could pass over its contents.
                    region->Flags |= kRefs3RegionDirty;
                    ++splits;
                    put = SplitRegion(ctx, &m_view, region, region->Start);
                    if (put != api::kOk) {
                        return put;
                    }
                    // The view changed: the walk starts again.
                    quick.Clear();
                    st = m_view.Lite().PinInIndex(ctx, m_view.PropertyDef(), nullptr, 0x2, &row,
                                                  nullptr, &quick);
                    continue;
                }
                // Marking the row dirty again keeps the unsaved change visible to a later attempt
                // if the view survives the failure.
                if (put != api::kOk) {
                    region->Flags |= kRefs3RegionDirty;
                    return REFS_ERROR(ctx->Volume->GetLog(), put, kSource);
                }
            }
            st = m_view.Lite().PinNextInIndex(kRefs3EnumForward, &row, nullptr, &quick);
        }
        // Running out of rows is the normal end of a pass; other statuses stop the whole write.
        if (st != api::kNtNotFound) {
            return st;
        }
    }
    return api::kOk;
}

// Dirty rows are dropped without being looked at, so whoever wants them kept must call
// PersistFilteredView beforehand.
Result CmsAllocatorBase::PurgeFilteredView(CmsTrCtx*) {
    m_view.Lite().DeleteAll();
    return api::kOk;
}

// Default for allocators that cannot split a region. During PersistFilteredView this status ends
// the write whenever a dirty row does not fit between the table's rows.
Result CmsAllocatorBase::SplitRegion(CmsTrCtx*, CmsTable*, SmsAllocationRegion*, uint64_t) {
    return api::kErrNotSupported;
}

// Default for allocators without range rows. AllocateFreeSimple reaches it when it meets a row
// that is not a bitmap, and passes the status on.
Result CmsAllocatorBase::AllocateFreeRangeRegion(CmsTrCtx*, RANGE*, bool, SmsAllocationRegion*,
                                                 const CmsKey*, bool, bool, SmsAllocLocalState*) {
    return api::kNtNotSupported;
}

Result CmsAllocatorBase::PopulateViewRow(CmsTrCtx* ctx, uint64_t lcn) {
    CmsRowWithBuffer row(m_pMM);
    // The view is asked first because its row may hold changes the table has not received yet;
    // bringing in the table's copy over it would lose them.
    Result st = FindRowHolding(ctx, &m_view, lcn, &row);
    if (st == api::kOk) {
        return api::kOk;
    }
    st = FindRowHolding(ctx, m_table, lcn, &row);
    if (st != api::kOk) {
        return st;
    }
    if (!IsValidRegionRow(row.Row)) {
        return REFS_ERROR(ctx->Volume->GetLog(), api::kNtCorruptTable, kSource);
    }
    RegionOf(row.Row)->Flags &= uint16_t(~kRefs3RegionMemoryOnly);
    st = InsertRegionRow(ctx, &m_view, RegionOf(row.Row), row.Row.ValueLength, 0);
    // A row that is already in the view serves the purpose just as well, so a duplicate counts as
    // success.
    return st == kNtRowExists ? api::kOk : st;
}

// Only range.Start has to lie in the region; the range may run past its end, and callers walk on
// row by row. The region and bitmap pointers refer to the buffer of the row argument, so they
// become invalid when it is reused, and writing through them changes just that copy.
Result CmsAllocatorBase::FindRegionContainingRange(CmsTrCtx* ctx, const RANGE& range,
                                                   SmsAllocationRegion** region, uint8_t** bitmap,
                                                   uint64_t* bitOffset, CmsRowWithBuffer* row,
                                                   bool tableOnly, bool* foundInView) {
    if (foundInView != nullptr) {
        *foundInView = false;
    }
    Result st = api::kNtNotFound;
    if (!tableOnly && IsViewInUse()) {
        st = FindRowHolding(ctx, &m_view, range.Start, row);
        if (st == api::kOk && foundInView != nullptr) {
            *foundInView = true;
        }
    }
    // The table is consulted if the view is off, bypassed or has no such row. Another error from
    // the view is returned as it is, since the table's older row could contradict it.
    if (st == api::kNtNotFound && m_table != nullptr) {
        st = FindRowHolding(ctx, m_table, range.Start, row);
    }
    if (st != api::kOk) {
        return st;
    }
    if (!IsValidRegionRow(row->Row)) {
        return REFS_ERROR(ctx->Volume->GetLog(), api::kNtCorruptTable, kSource);
    }
    SmsAllocationRegion* r = RegionOf(row->Row);
    if (region != nullptr) {
        *region = r;
    }
    if (bitmap != nullptr) {
        *bitmap = r->IsBitmap() ? r->Bitmap() : nullptr;
    }
    if (bitOffset != nullptr) {
        *bitOffset = range.Start - r->Start;
    }
    return api::kOk;
}

// ---- one region ----

Result CmsAllocatorBase::AllocateFreeBitmapRegion(CmsTrCtx* ctx, SmsAllocationRegion* region,
                                                  RANGE* range, bool allocate, bool keepBits,
                                                  bool checkClear, uint64_t* done) {
    // The range must start inside the region but may end beyond it. Starting at the region's end
    // is refused, because no cluster would be left to work on.
    if (region == nullptr || range == nullptr || !region->IsBitmap() ||
        range->Start < region->Start || range->Start >= region->End()) {
        return api::kNtInvalidParameter;
    }
    const uint64_t offset = range->Start - region->Start;
    uint64_t d = std::min(range->Length, region->End() - range->Start);
    uint8_t* bits = region->Bitmap();
    if (!allocate) {
        if (!keepBits) {
            // Only set bits become free: a double free changes no count.
            const uint64_t set = d - CountClear(bits, offset, d);
            // The set bits were counted just before this, as clearing them destroys that
            // information. Freeing 10 clusters of which 4 are already free raises the free count
            // by 6.
            ClearBits(bits, offset, d);
            d = set;
        }
        // The sum is formed in 64 bits and capped at the region's length before it is narrowed, so
        // the 16-bit free count cannot wrap or exceed the number of clusters. With keepBits the
        // full length is added and the bitmap is left alone.
        region->FreeCount = uint16_t(std::min<uint64_t>(region->FreeCount + d, region->Length));
        region->Stamp = CurrentStamp(ctx);
    } else if (checkClear) {
        // In this mode the part is taken whole or not at all. One allocated cluster in it leaves
        // the bitmap untouched and reports 0, which AllocateFreeSimple turns into kNtRetry.
        if (AllClear(bits, offset, d)) {
            SetBits(bits, offset, d);
            region->FreeCount = uint16_t(region->FreeCount >= d ? region->FreeCount - d : 0);
        } else {
            d = 0;
        }
    } else {
        if (!keepBits) {
            // Clusters that were already allocated are not charged a second time: taking 10 with 4
            // bits already set lowers the free count by 6.
            const uint64_t clear = CountClear(bits, offset, d);
            SetBits(bits, offset, d);
            d = clear;
        }
        region->FreeCount = uint16_t(region->FreeCount >= d ? region->FreeCount - d : 0);
    }
    if (IsViewInUse()) {
        // With the view on, this mark is what makes PersistFilteredView write the row. Without the
        // view, the caller has to store the changed row itself.
        region->Flags |= kRefs3RegionDirty;
    }
    // The range moves past everything this row covers, even if few or no bits changed. With a
    // region from 0 to 1023 and a range of {1000, 100}, 24 clusters are handled and {1024, 76}
    // remains.
    const uint64_t step = std::min(range->Length, region->End() - range->Start);
    range->Start += step;
    range->Length -= step;
    if (done != nullptr) {
        *done = d;
    }
    return api::kOk;
}

// Allocates or frees clusters and keeps region rows, free counters and undo records in step.
// Unless wholeRegions is set, a call handles one row, so longer runs need a loop in the caller. On
// success range->Length holds the number of clusters changed, which can be less than the distance
// covered, and range->Start is unchanged.
Result CmsAllocatorBase::AllocateFreeSimple(CmsTrCtx* ctx, RANGE* range, bool allocate,
                                            bool wholeRegions, bool,
                                            SmsCheckpointContext* checkpoint,
                                            SmsAllocationRegion* region, bool keepBits,
                                            SmsAllocLocalState* state) {
    if (ctx == nullptr || range == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = ctx->Volume->GetLog();
    const bool inView = IsViewInUse();
    CmsTable* where = inView ? static_cast<CmsTable*>(&m_view) : m_table;
    // A child allocator records the change of its counters both ways: a
    // free inside an action that is aborted must not leave its clusters
    // counted free.
    SmsUndoRecord* undo = nullptr;
    if (!IsGlobal()) {
        // The undo record is obtained before any region is touched, so running out of memory here
        // leaves nothing to take back. Its contents are filled in at the end, when the number of
        // changed clusters is known.
        undo =
            ctx->AllocateUndo(m_table, kRefs3UndoRegionCounters, sizeof(SmsRegionCountersUndo), 0);
        if (undo == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
    }
    auto freeUndo = [&]() {
        // AllocateUndo can return a marker in place of a record. A marker must be neither freed
        // nor formatted, which is why the same test appears again before the record is filled in.
        if (undo != nullptr && !IsRefs3UndoMarker(undo)) {
            ctx->FreeUndoRecord(undo);
        }
    };
    const bool checkClear = state != nullptr && (state->PassFlags & kRefs3AllocStateCheckClear);
    // The walk consumes this copy, because the original length is still needed after the loop.
    RANGE work = *range;
    uint64_t done = 0;
    CmsRowWithBuffer copy(m_pMM);
    uint32_t guard = 0;
    while (work.Length != 0) {
        // Bounds the walk at about a million rows, so a damaged table cannot keep it running
        // without end.
        if (++guard > (1u << 20)) {
            freeUndo();
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        SmsAllocationRegion* r = nullptr;
        // A region supplied by the caller is used directly while the work lies inside it, which
        // saves the lookup. It is not written back below, so storing the change is up to the
        // caller.
        if (region != nullptr && work.Start >= region->Start && work.Start < region->End()) {
            r = region;
        } else {
            Result st = FindRowHolding(ctx, where, work.Start, &copy);
            if (st != api::kOk) {
                freeUndo();
                // A missing row is an ordinary answer and is returned without a log entry, unlike
                // other lookup failures.
                return st == api::kNtNotFound ? st : REFS_ERROR(log, st, kSource);
            }
            if (!IsValidRegionRow(copy.Row)) {
                freeUndo();
                return REFS_ERROR(log, api::kNtCorruptTable, kSource);
            }
            r = RegionOf(copy.Row);
            if (inView) {
                // The view hands out its node: changes go there directly.
                CmsRow pinned;
                const RegionKey key{work.Start, 1};
                const CmsKey k = key.Key();
                st = m_view.PinInIndex(ctx, &k, 0, &pinned, nullptr, nullptr);
                if (st != api::kOk) {
                    freeUndo();
                    return st;
                }
                r = RegionOf(pinned);
            }
        }
        // Runs over whole regions remove the exhausted mark whether they allocate or free.
        if (wholeRegions) {
            r->Flags &= uint16_t(~kRefs3RegionExhausted);
        }
        const RANGE before = work;
        // A range row cut into slices is replaced in the table by the cut
        // itself; only a row changed in place is written back below.
        bool replaced = false;
        if (r->IsBitmap()) {
            uint64_t changed = 0;
            Result st =
                AllocateFreeBitmapRegion(ctx, r, &work, allocate, keepBits, checkClear, &changed);
            if (st != api::kOk) {
                freeUndo();
                return st;
            }
            // No bit changed: the clusters were already in the wanted state, or the check for
            // clear bits refused them. The undo record is released because there is no counter
            // change to take back. Runs over several rows carry on instead.
            if (changed == 0 && !wholeRegions) {
                freeUndo();
                return api::kNtRetry;
            }
            done += changed;
            if (IsGlobal() && m_regionsToOptimize != nullptr &&
                (r->FreeCount == 0 || r->FreeCount == r->Length)) {
                // Wholly free or wholly allocated: a candidate for merging.
                // A range not recorded is only not merged later.
                m_regionsToOptimize->AddRange(ctx, RANGE{r->Start, r->Length});
            }
        } else {
            replaced = !wholeRegions;
            const RegionKey key{r->Start, r->Length};
            // The key carries the row's full extent, unlike the one-cluster probes used for
            // lookups, so it names this particular row.
            const CmsKey k = key.Key();
            Result st =
                AllocateFreeRangeRegion(ctx, &work, wholeRegions, r, &k, allocate, keepBits, state);
            if (st != api::kOk) {
                freeUndo();
                return st;
            }
            // For a range row the number of changed clusters is the distance the work moved, as
            // there are no bits to count.
            done += before.Length - work.Length;
        }
        // Without the view, r points into the private copy, so the change would be lost unless it
        // is written here. View nodes were changed in place, and a caller's region or a row that
        // was cut up needs no write.
        if (!inView && r != region && !replaced) {
            // A table row changes through the table (its undo record).
            const CmsRow update(copy.Row.Value, 16, copy.Row.Value, copy.Row.ValueLength);
            Result st = m_table->IsMetaTable() ? m_table->UpdateMetaRow(ctx, &update)
                                               : m_table->UpdateInIndex(ctx, &update);
            if (st != api::kOk) {
                freeUndo();
                return REFS_ERROR(log, st, kSource);
            }
        }
        // A request for 100 clusters that meets a row ending after 24 stops here with those 24
        // handled, and the caller goes on with the next row.
        if (!wholeRegions) {
            break;
        }
    }
    if (allocate) {
        AdjustCounters(0, -int64_t(done));
        if (undo != nullptr && !IsRefs3UndoMarker(undo)) {
            // The payload holds the opposite of what was just applied: allocating 24 clusters
            // lowers the free count by 24 and records +24, so an abort merely has to add it.
            SmsRegionCountersUndo payload{0, int64_t(done), this};
            ctx->FormatUndoRecord(undo, nullptr, &payload);
        }
    } else {
        AdjustCounters(0, int64_t(done));
        if (undo != nullptr && !IsRefs3UndoMarker(undo)) {
            SmsRegionCountersUndo payload{0, -int64_t(done), this};
            ctx->FormatUndoRecord(undo, nullptr, &payload);
        }
        if (IsGlobal() && checkpoint != nullptr && !wholeRegions) {
            checkpoint->FreedClusterTotal += range->Length;
        }
    }
    // The length is overwritten last, since the checkpoint total above reads the length that was
    // asked for.
    range->Length = done;
    return api::kOk;
}

// ---- freeing ----

Result CmsAllocatorBase::PinRowForWrite(CmsTrCtx* ctx, uint64_t lcn, CmsRow* row,
                                        SmsLookupStack* stack, bool inView) {
    const RegionKey key{lcn, 1};
    const CmsKey k = key.Key();
    // View nodes can be changed in place and need no stack. A table row gets the same write pin
    // that PreCowForFree uses, so its page may be copied first, and the caller must hold the stack
    // for as long as it uses the row.
    if (inView) {
        return m_view.PinInIndex(ctx, &k, 0, row, nullptr, nullptr);
    }
    return m_table->PinRow(ctx, &k, 0x1, row, stack, nullptr);
}

// Frees the runs row by row, each step in a top-level action of its own. A failure therefore
// aborts the current step only, while steps already committed stay part of the surrounding
// transaction, and the remaining runs are not attempted.
Result CmsAllocatorBase::FreeLcns(CmsTrCtx* ctx, const RANGE* ranges, uint32_t count, uint32_t flag,
                                  SmsCheckpointContext* checkpoint, SmsQuickIndex*) {
    if (ctx == nullptr || ctx->Volume == nullptr || (ranges == nullptr && count != 0)) {
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = ctx->Volume->GetLog();
    Result st = LockTableAllocator(ctx);
    if (st != api::kOk) {
        return st;
    }
    // The container and global allocators are given runs that are used as they are; for the others
    // this pointer being set is what triggers the translation below.
    CmsVolumeContainer* container =
        IsContainerAllocator() || IsGlobal() ? nullptr : ctx->Volume->GetVolumeContainer();
    for (uint32_t i = 0; i < count && st == api::kOk; ++i) {
        RANGE rest = ranges[i];
        uint32_t steps = 0;
        while (rest.Length != 0 && st == api::kOk) {
            if (++steps > (1u << 20)) {
                st = REFS_ERROR(log, api::kNtCorruptTable, kSource);
                break;
            }
            // While a transaction is being aborted the view is not switched on here, so the free
            // goes to the table directly unless the view was already in use. The switch is made
            // afresh for each step because EndViewStep turns it off again.
            const bool switched = (ctx->Flags & kRefs3CtxAborting) == 0 && SwitchViewOn();
            SmsTopLevelAction* action = nullptr;
            st = ctx->BeginTopLevelAction(false, &action);
            if (st != api::kOk) {
                // Passing the failed status makes sure the view is purged and switched off without
                // writing anything.
                EndViewStep(ctx, switched, st);
                break;
            }
            // The runs come in the form they were handed out: the small
            // allocator's container clusters are translated, a container
            // at a time.
            RANGE real = rest;
            if (container != nullptr) {
                // The translated part may be shorter than the request, and the loop picks up the
                // remainder. An empty or longer result would stall the walk or overrun the run, so
                // both are treated as corruption.
                st = container->ContainerRangeToRealRangeUnsafe(ctx, rest, &real);
                if (st == api::kOk && (real.Length == 0 || real.Length > rest.Length)) {
                    st = REFS_ERROR(log, api::kNtCorruptTable, kSource);
                }
            }
            // The row is brought into the view before the free, so the free
            // finds it there (a view switched on for this step starts empty).
            if (st == api::kOk && IsViewInUse()) {
                st = PopulateViewRow(ctx, real.Start);
            }
            // Corruption found up to this point is raised to the volume level and replaced by
            // kNtFailoverFailed. Any pending triage data in the context is released first and its
            // pointer cleared.
            if (st == api::kNtCorruptTable) {
                if (ctx->Triage != nullptr) {
                    ctx->MemoryManager()->Free(ctx->Triage);
                    ctx->Triage = nullptr;
                }
                ctx->Volume->NotifyUnrecoverableMetadata(api::kNtFailoverFailed, 0x3240130297ull,
                                                         nullptr);
                st = api::kNtFailoverFailed;
            }
            // AllocateFreeSimple replaces the length it is given, so it works on a copy and the
            // translated range stays intact for computing the step.
            RANGE part = real;
            if (st == api::kOk) {
                st = AllocateFreeSimple(ctx, &part, false, false, flag != 0, checkpoint, nullptr,
                                        false, nullptr);
            }
            // part.Length is what changed; the step covers the part inside
            // the row.
            if (st == api::kOk) {
                // The row is looked up again after the free, because freeing may have cut a range
                // row into smaller ones. The step ends where the row now holding the start ends,
                // or covers the translated part if there is no such row.
                CmsRowWithBuffer row(m_pMM);
                SmsAllocationRegion* r = nullptr;
                Result found = FindRegionContainingRange(ctx, real, &r, nullptr, nullptr, &row,
                                                         false, nullptr);
                const uint64_t end = found == api::kOk ? r->End() : real.Start + real.Length;
                const uint64_t step = std::min(real.Length, end - real.Start);
                // The run and its translated form have different starts but equal lengths cluster
                // for cluster, so the same step applies to the untranslated run.
                rest.Start += step;
                rest.Length -= step;
            }
            // The view is written out while the action is still open, so the table changes are
            // committed or aborted together with the free. Committing first would leave them
            // outside it.
            st = EndViewStep(ctx, switched, st);
            if (st == api::kOk) {
                st = ctx->CommitTopLevelAction(action);
            } else {
                ctx->AbortTopLevelAction(action);
            }
            ctx->ReleaseTopLevelAction(action);
        }
    }
    UnlockTableAllocator(ctx);
    if (st == api::kNtNoMoreMatches) {
        st = api::kOk;
    }
    return st;
}

// The check up front is what produces kNtAlreadyCommitted. MarkLcnsAllocated by itself would
// silently skip the clusters in use and report success.
Result CmsAllocatorBase::AllocateRange(CmsTrCtx* ctx, const RANGE& range, uint32_t) {
    if (ctx == nullptr || range.Length == 0) {
        return api::kNtInvalidParameter;
    }
    bool any = false;
    Result st = IsAnyAllocated(ctx, range, &any, 0, 0);
    if (st != api::kOk) {
        return st;
    }
    if (any) {
        return api::kNtAlreadyCommitted;
    }
    // All or nothing: the clusters are taken one by one inside an action.
    SmsTopLevelAction* action = nullptr;
    st = ctx->BeginTopLevelAction(false, &action);
    if (st != api::kOk) {
        return st;
    }
    st = MarkLcnsAllocated(ctx, range);
    if (st == api::kOk) {
        st = ctx->CommitTopLevelAction(action);
    } else {
        ctx->AbortTopLevelAction(action);
    }
    ctx->ReleaseTopLevelAction(action);
    return st;
}

Result CmsAllocatorBase::IsAnyAllocated(CmsTrCtx* ctx, const RANGE& range, bool* answer, uint32_t,
                                        uint32_t) {
    if (ctx == nullptr || answer == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    *answer = false;
    api::IBaseLog* log = ctx->Volume->GetLog();
    RANGE rest = range;
    CmsRowWithBuffer row(m_pMM);
    Result last = api::kOk;
    uint64_t steps = 0;
    // An empty range never enters the loop and is answered with false.
    while (rest.Length != 0) {
        if (++steps > (uint64_t{1} << 24)) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        SmsAllocationRegion* r = nullptr;
        Result st =
            FindRegionContainingRange(ctx, rest, &r, nullptr, nullptr, &row, false, nullptr);
        if (st == api::kNtNotFound) {
            // No row covers the cluster: a child allocator does not own it,
            // so it is not free to hand out either.
            *answer = true;
            return api::kOk;
        }
        if (st != api::kOk) {
            return st;
        }
        const uint64_t offset = rest.Start - r->Start;
        const uint64_t inRow = std::min(rest.Length, r->End() - rest.Start);
        if (r->IsRange()) {
            // A range row has no bitmap, so its free count speaks for the whole row: zero means
            // allocated. A reserved row counts as allocated even if its clusters are free.
            if (r->FreeCount == 0 || (r->Flags & kRefs3RegionReserved) != 0) {
                *answer = true;
                return api::kOk;
            }
        } else {
            uint8_t* bits = r->Bitmap();
            if ((ctx->Flags & kRefs3CtxRedo) == 0) {
                const RANGE regionRange{r->Start, r->Length};
                // Reserved ranges are entered as set bits before the test, so they look allocated.
                // The bitmap belongs to the copied row, so neither the table nor the view is
                // altered. During redo the reservations are left out.
                last = CheckReservedRanges(ctx, regionRange, nullptr, nullptr, bits);
                if (last != api::kOk) {
                    return last;
                }
            }
            if (AnySet(bits, offset, inRow)) {
                *answer = true;
                return api::kOk;
            }
        }
        rest.Start += inRow;
        rest.Length -= inRow;
    }
    return last;
}

Result CmsAllocatorBase::MarkLcnsAllocated(CmsTrCtx* ctx, const RANGE& range) {
    if (ctx == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result st = LockTableAllocator(ctx);
    if (st != api::kOk) {
        return st;
    }
    // Each cluster is tested before it is taken, so a range that is partly allocated ends up fully
    // allocated without charging clusters twice. The test also keeps kNtRetry away, which
    // AllocateFreeSimple would return for a bit already set. A cluster without a region row counts
    // as allocated and is skipped.
    for (uint64_t c = 0; c < range.Length && st == api::kOk; ++c) {
        const RANGE one{range.Start + c, 1};
        bool any = false;
        st = IsAnyAllocated(ctx, one, &any, 0, 0);
        if (st == api::kOk && !any) {
            RANGE work = one;
            st = AllocateFreeSimple(ctx, &work, true, false, false, nullptr, nullptr, false,
                                    nullptr);
        }
    }
    UnlockTableAllocator(ctx);
    return st;
}

// ---- checks ----

Result CmsAllocatorBase::CheckValidRangeMap(CmsTrCtx* ctx, const RANGE& range, CmsRangeMap* map,
                                            CmsRangeMap* deleteFrom, bool* out, uint8_t* bitmap) {
    // The three outputs can be combined: deleteFrom loses the overlapping parts, out reports that
    // there was one, and bitmap gets a bit for each overlapping cluster, counted from range.Start.
    // With out set the walk ends at the first overlap, so the others see no more than that one.
    if (out != nullptr) {
        *out = false;
    }
    if (map == nullptr || map->IsEmpty() || range.Length == 0) {
        return api::kOk;
    }
    const uint64_t end = range.Start + range.Length;
    // The entry holding the start first, then those after it.
    uint64_t at = range.Start;
    uint32_t steps = 0;
    while (at < end) {
        // Every entry needs at most one round, so more rounds than the map has entries, with a
        // small margin, mean the walk is not progressing.
        if (++steps > map->Count() + 2) {
            break;
        }
        RANGE found{};
        const RANGE probe{at, end - at};
        const bool mapped = map->FindMappedValueInternal(ctx, probe, &found, false);
        uint64_t s = at;
        uint64_t e = at;
        if (mapped) {
            // At least one cluster is consumed even if the reported length is 0, which keeps the
            // walk moving.
            e = std::min(end, at + std::max<uint64_t>(found.Length, 1));
        } else {
            SmsRangeMapEntry next{};
            // The position lies in a gap, so the walk jumps to the next entry. For range {100, 50}
            // and an entry {120, 10}, the first round yields 120 to 129, sets bits 20 to 29, and
            // continues at 130.
            if (!map->FirstAtOrAfter(ctx, at, &next) || next.Start >= end) {
                break;
            }
            s = next.Start;
            e = std::min(end, next.Start + next.Length);
        }
        if (e > s) {
            const RANGE hit{s, e - s};
            if (deleteFrom != nullptr) {
                Result st = deleteFrom->DeleteRange(ctx, hit);
                // The map being trimmed need not contain the overlap, so not finding it there is
                // no failure.
                if (st != api::kOk && st != api::kNtNotFound) {
                    return st;
                }
            }
            if (out != nullptr) {
                *out = true;
                return api::kOk;
            }
            if (bitmap != nullptr) {
                SetBits(bitmap, s - range.Start, e - s);
            }
        }
        at = e > at ? e : at + 1;
    }
    return api::kOk;
}

Result CmsAllocatorBase::CheckReservedRanges(CmsTrCtx* ctx, const RANGE& range,
                                             CmsRangeMap* deleteFrom, bool* out, uint8_t* bitmap) {
    return CheckValidRangeMap(ctx, range, m_reservedRanges, deleteFrom, out, bitmap);
}

Result CmsAllocatorBase::CheckRecentlyDeallocated(CmsTrCtx* ctx, const RANGE& range,
                                                  CmsRangeMap* deleteFrom, bool* out,
                                                  uint8_t* bitmap, bool enabled, bool set) {
    if (out != nullptr) {
        *out = false;
    }
    if (!enabled || range.Length == 0) {
        return api::kOk;
    }
    // Looks through each of the allocator's maps of freed clusters. Unlike in CheckValidRangeMap
    // the outputs exclude one another: deleteFrom takes precedence over out, and out over bitmap.
    for (CmsContainerRangeMap* map : m_recentlyFreed) {
        if (map == nullptr || map->Hash() == nullptr) {
            continue;
        }
        RANGE rest = range;
        RANGE hit{};
        SmsContainerRangeMapCursor cursor{};
        uint64_t steps = 0;
        while (map->EnumerateAllMappedRanges(&rest, &hit, &cursor)) {
            if (++steps > (uint64_t{1} << 24)) {
                return api::kNtCorruptTable;
            }
            // Enumerated pieces that do not start inside the range are skipped. The test by
            // subtraction also protects the bit offsets below from going negative.
            if (hit.Length == 0 || hit.Start < range.Start ||
                hit.Start - range.Start >= range.Length) {
                continue;
            }
            // Clips a piece that runs past the range: for {100, 50} and a piece {140, 20} the
            // length becomes 10, touching bits 40 to 49.
            const uint64_t length = std::min(hit.Length, range.Start + range.Length - hit.Start);
            if (deleteFrom != nullptr) {
                Result st = deleteFrom->DeleteRange(ctx, RANGE{hit.Start, length});
                if (st != api::kOk && st != api::kNtNotFound) {
                    return st;
                }
            } else if (out != nullptr) {
                *out = true;
                return api::kOk;
            } else if (bitmap != nullptr) {
                // The bitmap can be used in both directions: set marks freed clusters as
                // unavailable, while its opposite clears their bits.
                if (set) {
                    SetBits(bitmap, hit.Start - range.Start, length);
                } else {
                    ClearBits(bitmap, hit.Start - range.Start, length);
                }
            }
        }
    }
    return api::kOk;
}

Result CmsAllocatorBase::CheckValidAllocationRanges(CmsTrCtx* ctx, const RANGE& range,
                                                    CmsRangeMap* deleteFrom, bool checkRecent,
                                                    bool checkReserved, bool* out,
                                                    uint8_t* bitmap) {
    if (out != nullptr) {
        *out = false;
    }
    if (checkRecent) {
        Result st = CheckRecentlyDeallocated(ctx, range, deleteFrom, out, bitmap, true, true);
        // Returning on a hit here is necessary, because the check for reserved ranges resets the
        // answer to false when it starts and would wipe out what was found.
        if (st != api::kOk || (out != nullptr && *out) || !checkReserved) {
            return st;
        }
    }
    if (checkReserved) {
        return CheckValidRangeMap(ctx, range, m_reservedRanges, deleteFrom, out, bitmap);
    }
    return api::kOk;
}

Result CmsAllocatorBase::CheckValidAllocationRanges(CmsTrCtx* ctx, const RANGE& range,
                                                    CmsRangeMap* map, bool* touched) {
    // Short form that looks at recently freed clusters and leaves reserved ranges out. Found parts
    // are removed from the map if one is given, in which case touched stays false.
    return CheckValidAllocationRanges(ctx, range, map, true, false, touched, nullptr);
}

// ---- copy on write ----

Result CmsAllocatorBase::AllocateAndCopy(CmsTrCtx* ctx, LcnTuple* newTuple, SmsPage* page) {
    // Makes a writable copy of a page at newTuple and links the two as older and newer version.
    // Undo record, new page and stack are obtained first, and the old page is linked to the copy
    // only when nothing can fail any more.
    CFileSystemRefs* volume = ctx != nullptr ? ctx->Volume : nullptr;
    CmsBPlusTable* table = page != nullptr ? page->Table : nullptr;
    if (volume == nullptr || table == nullptr || newTuple == nullptr || page->Buffer == nullptr) {
        if (page != nullptr) {
            page->Flags &= ~kRefs3PageWritePending;
        }
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = volume->GetLog();
    // Failures after this point go through here, so that the page does not stay marked as waiting
    // for a write that will not happen.
    auto fail = [&](Result status) {
        page->Flags &= ~kRefs3PageWritePending;
        return REFS_ERROR(log, status, kSource);
    };
    SmsUndoRecord* undo = ctx->AllocateUndo(table, kRefs3UndoCopyPage, 0, 0);
    if (undo == nullptr) {
        return fail(api::kErrNoMemory);
    }
    const bool realUndo = !IsRefs3UndoMarker(undo);
    SmsView view;
    // The new page is pinned under a view made for the old page's level and the table's current
    // generation, so that it belongs to the same table state as the page it replaces.
    table->FillView(ctx, &view, page->Level);
    view.Generation = table->ViewGeneration();
    SmsPage* copy = nullptr;
    Result status = volume->PinSinglePage(ctx, &view, *newTuple, page->PageClusters, kCopyPinFlags,
                                          nullptr, nullptr, &copy);
    if (status != api::kOk) {
        if (realUndo) {
            ctx->FreeUndoRecord(undo);
        }
        return fail(status);
    }
    SmsLookupStack* stack = nullptr;
    // The stack is needed just to carry the pages into a real undo record. It is fetched before
    // anything is linked, so a failure can still abandon the new page, drop its pin and leave the
    // old page as the current one.
    if (realUndo) {
        status = ctx->PopLookupStack(&stack);
        if (status != api::kOk) {
            ctx->FreeUndoRecord(undo);
            copy->AbandonNewlyAllocatedPage();
            copy->UnpinCommon(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
            return fail(status);
        }
    }
    // Only the body moves: the new page's header was written for its own
    // clusters when it was made.
    const size_t bytes = size_t{page->PageClusters} << volume->GetClusterShift();
    std::memcpy(copy->Buffer + kRefs3PageHeaderSize, page->Buffer + kRefs3PageHeaderSize,
                bytes - kRefs3PageHeaderSize);
    // Pages the global allocator serves keep the checksum of the old
    // contents (an original page, or a leaf of a table that writes its
    // leaves without a fresh header). It only informs the integrity state:
    // a failure is logged and the copy stands.
    const bool original = (page->Flags & kRefs3PageLeafNoHeader) == 0 && page->OlderCopy == nullptr;
    // Leaves of such tables qualify for the checksum even when the page is itself a copy, unlike
    // other pages, which qualify only as originals.
    const bool bareLeaf = page->Level == 0 && (table->TableFlags() & kRefs3TableLeafNoHeader) != 0;
    if ((table->TableFlags() & kRefs3BtRealClusters) == 0 && table->Allocator() != nullptr &&
        table->Allocator() == static_cast<CmsAllocatorBase*>(volume->GetGlobalAllocator()) &&
        (original || bareLeaf)) {
        const Result summed = page->GeneratePageChecksum(ctx);
        if (summed != api::kOk) {
            REFS_ERROR(log, summed, kSource);
        }
    }
    copy->Level = page->Level;
    // From here on the two versions know each other, and the successor count on the old page
    // records that it has been replaced. Both marks come off the old page because the write now
    // goes to the copy.
    copy->OlderCopy = page;
    page->NewerCopy = copy;
    ++page->SuccessorCount;
    page->Flags &= ~(kRefs3PageWritePending | kPageWritePinned);
    if (realUndo) {
        // The stack passes both pages to FormatUndoRecord. Its page pointers are cleared before it
        // goes back to the context, so that the next user does not find pages it never pinned.
        stack->Page = copy;
        stack->OldPage = page;
        ctx->FormatUndoRecord(undo, stack, nullptr);
        stack->Page = nullptr;
        stack->OldPage = nullptr;
        ctx->PushLookupStack(stack);
    }
    return api::kOk;
}

// Prepares a later free by pinning the affected rows for writing, without changing them.
// Everything runs in one action, so an error partway aborts the work for the ranges before it as
// well.
Result CmsAllocatorBase::PreCowForFree(CmsTrCtx* ctx, const RANGE* ranges, uint32_t count) {
    if (ctx == nullptr || m_table == nullptr || (ranges == nullptr && count != 0)) {
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = ctx->Volume->GetLog();
    Result st = LockTableAllocator(ctx);
    if (st != api::kOk) {
        return st;
    }
    SmsTopLevelAction* action = nullptr;
    st = ctx->BeginTopLevelAction(false, &action);
    if (st != api::kOk) {
        UnlockTableAllocator(ctx);
        return st;
    }
    const bool switched = SwitchViewOn();
    // The ranges are in container clusters unless the table is addressed
    // by real ones: each part is translated under a pin of its container.
    CmsVolumeContainer* container = (m_table->TableFlags() & kRefs3BtRealClusters) == 0
                                        ? ctx->Volume->GetVolumeContainer()
                                        : nullptr;
    for (uint32_t i = 0; i < count && st == api::kOk; ++i) {
        RANGE rest = ranges[i];
        uint32_t steps = 0;
        while (rest.Length != 0 && st == api::kOk) {
            if (++steps > (1u << 20)) {
                st = REFS_ERROR(log, api::kNtCorruptTable, kSource);
                break;
            }
            RANGE part = rest;
            uint64_t pinned = 0;
            // The translation holds only while the container is pinned. Each successful pin is
            // matched by one unpin, either on the corruption exit or after the row has been
            // handled; when pinning itself fails there is nothing to release.
            if (container != nullptr) {
                st = container->PinContainerRangeForRead(ctx, rest, &part, nullptr, 1, nullptr);
                if (st != api::kOk) {
                    break;
                }
                pinned = container->ContainerNumberOf(rest.Start);
                if (part.Length == 0 || part.Length > rest.Length) {
                    container->UnpinContainer(nullptr, ctx, pinned, nullptr);
                    st = REFS_ERROR(log, api::kNtCorruptTable, kSource);
                    break;
                }
            }
            uint64_t step = part.Length;
            {
                // The inner block ends the life of the lookup stack before the container is
                // unpinned.
                LentStack stack(ctx);
                if (stack.get() == nullptr) {
                    st = stack.status();
                } else {
                    // A write pin copies the page holding the row now, so
                    // the free at checkpoint needs no new page.
                    CmsRow row;
                    const RegionKey key{part.Start, 1};
                    const CmsKey k = key.Key();
                    Result pin = m_table->PinRow(ctx, &k, 0x1, &row, stack.get(), nullptr);
                    if (pin == api::kOk && !IsValidRegionRow(row)) {
                        st = REFS_ERROR(log, api::kNtCorruptTable, kSource);
                    } else if (pin == api::kOk) {
                        // One pin covers the rest of the row, so the walk moves to the row's end:
                        // a part of 100 clusters with 24 left in the row advances by 24. If no row
                        // is found, the whole part is skipped without an error.
                        step = std::min(part.Length, RegionOf(row)->End() - part.Start);
                    } else if (pin != api::kNtNotFound) {
                        st = pin;
                    }
                }
            }
            if (container != nullptr) {
                container->UnpinContainer(nullptr, ctx, pinned, nullptr);
            }
            rest.Start += step;
            rest.Length -= step;
        }
    }
    st = EndViewStep(ctx, switched, st);
    if (st == api::kOk) {
        st = ctx->CommitTopLevelAction(action);
    } else {
        ctx->AbortTopLevelAction(action);
    }
    ctx->ReleaseTopLevelAction(action);
    UnlockTableAllocator(ctx);
    return st;
}

Result CmsAllocatorBase::CommitAllocatorSummary(CmsTrCtx* ctx) {
    if (ctx == nullptr || ctx->Volume == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    // Nothing is pinned when the volume cannot be written or no counter has been touched since the
    // last load or commit.
    if (ctx->Volume->IsReadOnly() || !m_summaryChanged) {
        return api::kOk;
    }
    Result st = m_table->EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    LentStack stack(ctx);
    if (stack.get() == nullptr) {
        return stack.status();
    }
    void* data = nullptr;
    uint32_t length = 0;
    st = m_table->PinDataWithRoot(ctx, false, &data, &length, stack.get(), false);
    if (st != api::kOk) {
        return st;
    }
    if (data == nullptr || length < kRefs3AllocatorSummaryBytes) {
        return REFS_ERROR(ctx->Volume->GetLog(), api::kNtFileCorrupt, kSource);
    }
    // The changed mark does not prove a difference: allocating 24 clusters and freeing them again
    // sets it but leaves equal bytes. Comparing first spares the root page a needless write.
    const bool same = std::memcmp(data, &m_summary, kRefs3AllocatorSummaryBytes) == 0;
    // The pointer into the root is not used after this; the comparison had to come before the
    // stack is given back.
    stack.Release();
    // The mark is cleared ahead of the write, so a counter change made while the write is running
    // sets it again and is picked up by the next commit. If the write fails, the mark is restored.
    m_summaryChanged = false;
    if (same) {
        return api::kOk;
    }
    st = m_table->UpdateDataWithRoot(ctx, &m_summary, kRefs3AllocatorSummaryBytes, 0);
    if (st != api::kOk) {
        m_summaryChanged = true;
    }
    return st;
}

// ---- undo ----

namespace {

// Takes back an allocation: reserved clusters are restored, the runs are freed and the metadata
// count is lowered. The payload is copied into a local variable first, so the saved bytes need no
// particular alignment.
Result AbortAllocationUndo(CmsTrCtx* ctx, SmsUndoRecord* record) {
    if (record->DataLength < sizeof(SmsAllocationUndo)) {
        return api::kNtInvalidParameter;
    }
    SmsAllocationUndo payload;
    std::memcpy(&payload, record->SavedBytes(), sizeof(payload));
    CmsAllocatorBase* allocator = payload.Allocator;
    if (allocator == nullptr) {
        return api::kOk;
    }
    // Nothing but a reservation was made, so there are no runs to free. The subtraction stops at
    // zero instead of wrapping.
    if (payload.ReservationOnly != 0) {
        uint64_t& reserved = allocator->ReservedClusterCount();
        reserved = reserved > payload.Total ? reserved - payload.Total : 0;
        allocator->MarkSummaryChanged();
        return api::kOk;
    }
    // These clusters had been drawn from the reservation, so freeing the runs alone would leave
    // the reservation too small.
    if ((payload.ReservationWord & kRefs3AllocUndoFromReserved) != 0) {
        allocator->ReservedClusterCount() += payload.Total;
        allocator->MarkSummaryChanged();
    }
    Result first = allocator->LockTableAllocator(ctx);
    if (first != api::kOk) {
        return first;
    }
    // The run array is fixed in size and ends early at the first empty entry.
    for (const RANGE& run : payload.Runs) {
        if (run.Length == 0) {
            break;
        }
        RANGE work = run;
        // For the global allocator the run is freed in the mode that crosses row borders, because
        // a single call has to cover all of it. Other allocators return the run through
        // FreeHandedOut, in the form in which it was handed out.
        Result st = allocator->IsGlobal()
                        ? allocator->AllocateFreeSimple(ctx, &work, false, true, true, nullptr,
                                                        nullptr, false, nullptr)
                        : allocator->FreeHandedOut(ctx, run);
        // A failed run does not stop the rest, so as much as possible is given back; the first
        // error is the one reported.
        if (st != api::kOk && first == api::kOk) {
            first = st;
        }
    }
    allocator->UnlockTableAllocator(ctx);
    if (payload.MetadataCounted != 0) {
        uint64_t& metadata = allocator->Summary().MetadataClusters;
        metadata = metadata > payload.Total ? metadata - payload.Total : 0;
        allocator->MarkSummaryChanged();
    }
    return first;
}

Result AbortRegionCountersUndo(CmsTrCtx*, SmsUndoRecord* record) {
    if (record->DataLength < sizeof(SmsRegionCountersUndo)) {
        return api::kNtInvalidParameter;
    }
    SmsRegionCountersUndo payload;
    std::memcpy(&payload, record->SavedBytes(), sizeof(payload));
    if (payload.Allocator != nullptr) {
        SmsAllocatorSummary& s = payload.Allocator->Summary();
        // The stored deltas already have the reversed sign, so they are added. This matches the
        // payloads AllocateFreeSimple writes, and negative values again work through unsigned
        // wraparound.
        s.TotalClusters += uint64_t(payload.TotalDelta);
        s.FreeClusters += uint64_t(payload.FreeDelta);
        payload.Allocator->MarkSummaryChanged();
    }
    return api::kOk;
}

}  // namespace

// Connects the two record kinds with their abort handlers. It has to run before an action holding
// such records can be aborted, since this is where their handlers are supplied.
void Refs3InstallAllocatorUndoHandlers() {
    CmsUndoDispatch::SetHandler(kRefs3UndoAllocateClusters,
                                SmsUndoHandler{nullptr, AbortAllocationUndo, nullptr});
    CmsUndoDispatch::SetHandler(kRefs3UndoRegionCounters,
                                SmsUndoHandler{nullptr, AbortRegionCountersUndo, nullptr});
}

}  // namespace VOZD
