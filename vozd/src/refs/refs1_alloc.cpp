// The allocator over its tables: set-up, summary, regions, the table lock,
// frees, exact allocations, the filtered view, and the volume-wide walks.
// Allocation itself (the search) is in refs1_alloc_search.cpp.
#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/containers.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_alloc_internal.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace refs1_alloc {

// Makes room for at least length bytes, rounding the capacity up to a multiple of eight: 13 bytes
// asked for give 16. The old content is not carried over and Length is left alone, so the caller
// fills the buffer and sets Length afterwards. A fresh block comes zeroed, but a block that is
// already big enough keeps its old bytes.
Result RegionBuffer::Reserve(uint32_t length) {
    if (length <= Capacity) {
        return api::kOk;
    }
    // The new block is obtained before the old one is freed, so running out of memory leaves the
    // buffer with its former bytes and capacity.
    auto* bytes = static_cast<uint8_t*>(Manager->Malloc((length + 7) & ~7u, api::kMallocZero));
    if (bytes == nullptr) {
        return api::kErrNoMemory;
    }
    if (Bytes != nullptr) {
        Manager->Free(Bytes);
    }
    Bytes = bytes;
    Capacity = (length + 7) & ~7u;
    return api::kOk;
}

// Takes a private copy of a region row, so that the caller can give the found row back to its pool
// and still read or change the region. The check runs first: a malformed row is refused before a
// byte is copied, and the buffer then still holds whatever it held before.
Result RegionBuffer::Take(const CmsRow& row) {
    // The row's value is the whole region row; its key is the first 16
    // bytes of it.
    Result status = SmsAllocatorRegion1::Check(row.Value, row.ValueLength);
    if (status != api::kOk) {
        return status;
    }
    status = Reserve(row.ValueLength);
    if (status != api::kOk) {
        return status;
    }
    std::memcpy(Bytes, row.Value, row.ValueLength);
    Length = row.ValueLength;
    return api::kOk;
}

RegionBuffer::~RegionBuffer() {
    if (Bytes != nullptr) {
        Manager->Free(Bytes);
    }
}

}  // namespace refs1_alloc

using refs1_alloc::KeyRow;
using refs1_alloc::RegionBuffer;
using refs1_alloc::RegionKey;

namespace {

constexpr char kSource[] = "fsrefs";

// Returns null when the container, its volume, the schema table or the definition is missing. The
// allocator's constructor calls this while it builds the filtered view, so a missing link shows up
// there as a null definition and not as an error.
const SmsPropertyDef1* RegionDefinition(CmsContainerBase* container, uint32_t schemaId) {
    CFileSystemRefs1* volume = container != nullptr ? container->GetVolume() : nullptr;
    CmsSchemaTable1* schema = volume != nullptr ? volume->GetSchemaTable() : nullptr;
    return schema != nullptr ? schema->FindDefinition(schemaId) : nullptr;
}

}  // namespace

// ---- life ------------------------------------------------------------------------

CmsAllocator::CmsAllocator(CmsContainerBase* container, uint32_t granularityShift,
                           CmsAllocator* parent, uint32_t releaseThreshold, uint32_t unread,
                           uint32_t minimumRunShift, bool volume)
    : CmsReferenced(container->MemoryManager()),
      m_container(container),
      m_granularity(uint32_t{1} << std::min<uint32_t>(granularityShift, 31)),
      m_granularityShift(std::min<uint32_t>(granularityShift, 31)),
      m_releaseThreshold(releaseThreshold),
      m_summary{0, 0},
      m_minimumRunShift(minimumRunShift),
      m_unread(unread),
      m_ownerTable(nullptr),
      m_parent(parent),
      m_allocatorTable(nullptr),
      m_filteredView(container->MemoryManager(),
                     RegionDefinition(container, kRefs1TableRegionSchema)),
      m_currentView(nullptr),
      m_nextHint(0),
      m_wrapHint(0),
      m_treeUpdateReservation(0),
      m_lockCount(0),
      m_flags(volume ? kRefs1AllocVolume : 0),
      m_poolBlock(nullptr) {
    // The view lives and dies with the allocator, never by its count.
    m_container->AddRef();
}

CmsAllocator::~CmsAllocator() {
    if (m_allocatorTable != nullptr) {
        CmsBPlusTable1* table = m_allocatorTable;
        // The member is cleared before the release, so code that comes back into this object
        // during the release finds no table to use.
        m_allocatorTable = nullptr;
        if ((m_flags & kRefs1AllocSelfPaged) != 0) {
            // The table's release of its allocator lands on this object
            // while it is being destroyed: give it a count it can drop
            // without reaching zero again.
            m_refCount = 2;
        }
        table->Release();
    }
    m_filteredView.Lite().DeleteAll();
    if (m_container != nullptr) {
        m_container->Release();
    }
}

// As a destroying delete, this runs in place of the usual destructor call and must make that call
// itself. The pool block and the pooled state are read first because the fields are gone once the
// destructor has run.
void CmsAllocator::operator delete(CmsAllocator* allocator, std::destroying_delete_t) {
    CmsReferenced* block = allocator->m_poolBlock;
    const bool pooled = allocator->IsPooled();
    allocator->~CmsAllocator();
    if (pooled) {
        // The block's memory is the block's; its count is its life.
        if (block != nullptr) {
            block->Release();
        }
        return;
    }
    // An allocator outside a pool block owns its memory, so the storage is freed here; the pooled
    // path above must not reach this line.
    UMemBased::operator delete(allocator);
}

// Drops one count of the pool block and leaves the allocator itself untouched. For an allocator
// without a block it does nothing.
void CmsAllocator::ReleaseAllocator() {
    if (m_poolBlock != nullptr) {
        m_poolBlock->Release();
    }
}

CFileSystemRefs1* CmsAllocator::Volume() const {
    return m_container != nullptr ? m_container->GetVolume() : nullptr;
}

// The role is decided by identity with the pointer the volume holds, not by a flag of the
// allocator, so the answer is false until the volume has this object registered as its large
// allocator.
bool CmsAllocator::IsLargeAllocator() const {
    const CFileSystemRefs1* volume = Volume();
    return volume != nullptr && volume->GetLargeAllocator() == this;
}

bool CmsAllocator::IsMediumAllocator() const {
    const CFileSystemRefs1* volume = Volume();
    return volume != nullptr && volume->GetMediumAllocator() == this;
}

// Volume allocators share one lock, that of the medium allocator, so locking any of them locks the
// same root. While the volume has no medium allocator yet, a volume allocator stands in for
// itself. A table allocator is its own lock owner.
CmsAllocator* CmsAllocator::LockOwner() {
    if (!IsVolumeAllocator()) {
        return this;
    }
    CFileSystemRefs1* volume = Volume();
    CmsAllocator* medium = volume != nullptr ? volume->GetMediumAllocator() : nullptr;
    return medium != nullptr ? medium : this;
}

// ---- set-up ----------------------------------------------------------------------

Result CmsAllocator::Init(CmsTrCtx1* ctx, CmsBPlusTable1* ownerTable, CmsAllocator* pageAllocator,
                          uint64_t ownerId, const SmsBigIdentifier1* identifier, bool open) {
    // Init works once per object. The table stays set even when a later step fails, so a second
    // call after a failure is refused here as well.
    if (ctx == nullptr || m_allocatorTable != nullptr) {
        return api::kNtInvalidParameter;
    }
    CFileSystemRefs1* volume = Volume();
    CmsSchemaTable1* schema = volume != nullptr ? volume->GetSchemaTable() : nullptr;
    // The presence of an owner table decides the kind of allocator: with one, the regions belong
    // to that table; without one, they belong to the volume. The same test picks the set-up branch
    // further down.
    const uint32_t schemaId =
        ownerTable != nullptr ? kRefs1TableRegionSchema : kRefs1VolumeRegionSchema;
    const SmsSchemaAndProperty1* property = schema != nullptr ? schema->Find(schemaId) : nullptr;
    if (property == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kNtInvalidParameter, kSource);
    }

    if (IsPooled()) {
        m_allocatorTable = ProduceAllocatorTable(ownerTable, m_container, property, ownerId, false);
    } else {
        // The allocator table shares the owner's tree: its root sits in the
        // owner's root bucket and its pages in the owner's cache.
        m_allocatorTable = new (MemoryManager()) CmsBPlusTable1(
            MemoryManager(), ownerTable, m_container, property, ownerId, false, nullptr, nullptr);
    }
    if (m_allocatorTable == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
    }
    m_allocatorTable->SetTableFlags(kRefs1BtAllocatorTable);
    // The view must be in place before the index is created. A table allocator hands itself to
    // CreateIndex as the source of pages, and both CreateRegion and AllocateFreeSimple refuse to
    // work while no view is set.
    m_currentView = m_allocatorTable;

    Result status;
    if (ownerTable == nullptr) {
        // A volume allocator is the owner of its own table.
        m_ownerTable = m_allocatorTable;
        m_allocatorTable->SetTableFlags(kRefs1BtVolumeAllocator);
        status =
            m_allocatorTable->CreateIndex(ctx, pageAllocator, identifier, open, 0, nullptr, false);
        // The reference is dropped before the status is looked at, so a failed index creation does
        // not leave the allocator and its table holding each other.
        DropSelfReference();
        if (status == api::kOk) {
            status = InitializeAllocatorSummary(ctx, open);
        }
    } else {
        // A table allocator gives its own table its pages.
        m_ownerTable = ownerTable;
        status = m_allocatorTable->CreateIndex(ctx, this, nullptr, open, 0, nullptr, false);
        DropSelfReference();
        if (status == api::kOk) {
            status = InitializeAllocatorSummary(ctx, open);
        }
        // Applies just to a newly created table in a copy-on-write container; an opened table
        // already has its regions stored.
        if (status == api::kOk && !open && (m_container->GetFlags() & kContainerCopyOnWrite) != 0) {
            // The first region holds the table's root page.
            CmsAllocator* medium = volume != nullptr ? volume->GetMediumAllocator() : nullptr;
            // The region spans one unit of the medium allocator, from which a table allocator's
            // space comes, with 4 as the size when the volume has no medium allocator yet.
            const uint64_t unit = medium != nullptr ? medium->Granularity() : 4;
            const RANGE first{m_container->GetRootLcn(), unit};
            status = CreateRegion(ctx, first, ownerId, kRefs1RegionFirstAllocated);
            // The owner table is flagged so that it can be told apart as one whose allocator did
            // not come up, in addition to the error returned below.
            if (status != api::kOk) {
                ownerTable->SetTableFlags(kRefs1BtAllocatorFailed);
            }
        }
    }
    // Set-up ends with the view on the real table, whatever the steps above left it at.
    m_currentView = m_allocatorTable;
    if (status != api::kOk) {
        return REFS_ERROR(ctx->Log(), status, kSource);
    }
    return api::kOk;
}

// Takes back the count that the table's reference to this allocator added. The test for more than
// one count keeps this from taking the last one, and the flag tells the destructor that the table
// will still release a reference that is no longer counted.
void CmsAllocator::DropSelfReference() {
    // A table whose pages come from this allocator names it without
    // holding it: the allocator holds the table, and a counted reference
    // back would keep both alive for ever.
    if (m_allocatorTable->Allocator() == this && m_refCount > 1) {
        --m_refCount;
        m_flags |= kRefs1AllocSelfPaged;
    }
}

CmsBPlusTable1* CmsAllocator::ProduceAllocatorTable(CmsBPlusTable1* ownerTable,
                                                    CmsContainerBase* container,
                                                    const SmsSchemaAndProperty1* property,
                                                    uint64_t ownerId, bool) {
    // Pooled blocks are built by the B+ table; an allocator that is not in
    // one makes its table from its memory manager.
    return new (MemoryManager()) CmsBPlusTable1(MemoryManager(), ownerTable, container, property,
                                                ownerId, false, nullptr, nullptr);
}

// The summary lives in the data area of the table's root. On open it is read into m_summary; for a
// new table both copies are set to zero, and the regions created later raise the counts.
Result CmsAllocator::InitializeAllocatorSummary(CmsTrCtx1* ctx, bool open) {
    SmsLookupStack1* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // The second argument asks for write access, which is needed just for a new table, where the
    // root's data is about to be cleared.
    status = m_allocatorTable->PinDataWithRoot(ctx, !open, &data, &length, stack, false);
    if (status == api::kOk) {
        // A data area too short for the summary counts as corruption; without this test the copy
        // below would run past its end.
        if (data == nullptr || length < sizeof(SmsAllocatorSummary1)) {
            status = api::kNtFileCorrupt;
        } else if (open) {
            std::memcpy(&m_summary, data, sizeof(m_summary));
        } else {
            std::memset(data, 0, sizeof(m_summary));
            m_summary = {0, 0};
        }
    }
    // The pin ends here, so data must not be used after this line. The stack is cleaned up before
    // it goes back to the context's pool, on failure too.
    CmsBPlusTable1::CleanupLookupStack(ctx, stack, false);
    ctx->PushLookupStack(stack);
    return status;
}

// Writes the counters back in two passes: a read pin compares the stored summary with the one in
// memory, and a write pin follows only if they differ. An unchanged summary therefore does not
// cause the root page to be written.
Result CmsAllocator::CommitAllocatorSummary(CmsTrCtx1* ctx) {
    CFileSystemRefs1* volume = Volume();
    // When nothing may be written, this is a success and not an error, so a commit on a read-only
    // device can go on.
    if (volume == nullptr || volume->DeviceReadOnly() || volume->WritesSuppressed()) {
        return api::kOk;
    }
    if (m_allocatorTable == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result status = m_allocatorTable->EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    SmsLookupStack1* stack = nullptr;
    status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    uint8_t* data = nullptr;
    uint32_t length = 0;
    status = m_allocatorTable->PinDataWithRoot(ctx, false, &data, &length, stack, false);
    bool differs = false;
    if (status == api::kOk) {
        if (data == nullptr || length < sizeof(SmsAllocatorSummary1)) {
            status = api::kNtFileCorrupt;
        } else {
            differs = std::memcmp(data, &m_summary, sizeof(m_summary)) != 0;
        }
    }
    CmsBPlusTable1::CleanupLookupStack(ctx, stack, false);
    if (status == api::kOk && differs) {
        // The stack still describes the read pin that has just ended, so it is emptied before it
        // serves the write pin.
        stack->Clear();
        status = m_allocatorTable->PinDataWithRoot(ctx, true, &data, &length, stack, false);
        if (status == api::kOk) {
            // The root is pinned anew for writing, possibly at another address, so pointer and
            // length are checked again before the copy.
            if (data == nullptr || length < sizeof(SmsAllocatorSummary1)) {
                status = api::kNtFileCorrupt;
            } else {
                std::memcpy(data, &m_summary, sizeof(m_summary));
            }
        }
        CmsBPlusTable1::CleanupLookupStack(ctx, stack, false);
    }
    ctx->PushLookupStack(stack);
    return status;
}

// ---- rows of a view ---------------------------------------------------------------

Result CmsAllocator::FindRegion(CmsTrCtx1* ctx, CmsTable1* view, uint64_t cluster,
                                RegionBuffer* out) {
    // Finds the region holding one cluster and copies it into out. Callers rely on the not-found
    // status passing through unchanged: to them it means that no region covers the cluster, and
    // several answer it by creating one.
    CmsRowWithBuffer* found = nullptr;
    Result status = ctx->PopRow(&found);
    if (status != api::kOk) {
        return status;
    }
    // The key is a range of one block, which asks for the region around the cluster and not for
    // one that starts exactly there.
    RegionKey key{cluster, 1};
    const CmsRow search = KeyRow(&key);
    status = view->FindRow(ctx, &search, found, 0);
    if (status == api::kOk) {
        status = out->Take(found->Row);
        // A row that does not cover the cluster is reported as corruption. Callers subtract the
        // region's start from the cluster to get a bit index, which would be meaningless for such
        // a row.
        if (status == api::kOk && !out->Region()->Contains(cluster)) {
            status = api::kNtCorruptTable;
        }
    }
    ctx->PushRow(found);
    return status;
}

Result CmsAllocator::WriteRegion(CmsTrCtx1* ctx, CmsTable1* view, const RegionBuffer& region) {
    const CmsRow row = region.AsRow();
    return view->MsUpdateRows(ctx, &row);
}

// An existing row comes back as kNtRowExists, and each caller gives it its own meaning:
// CreateRegion reports a name collision, while AllocateReservedLcns treats it as corruption.
Result CmsAllocator::InsertRegion(CmsTrCtx1* ctx, CmsTable1* view, const RegionBuffer& region,
                                  uint32_t splitPercent) {
    const CmsRow row = region.AsRow();
    return view->InsertRow(ctx, &row, splitPercent, 0);
}

// ---- summary undo ------------------------------------------------------------------

Result CmsAllocator::RecordCounters(CmsTrCtx1* ctx, SmsUndoRecord1* record, int64_t totalBits,
                                    int64_t freeBits) {
    if (record == nullptr) {
        return api::kErrNoMemory;
    }
    // The payload holds the changes with their signs turned, counted in units and not in clusters,
    // so that undoing is a plain addition. Creating a region of 64 free units records -64 and -64;
    // allocating 3 units passes in -3 and records +3. The allocator goes along because the undo
    // takes its target from the payload.
    const SmsAllocCountersUndo1 payload{int32_t(-totalBits), int32_t(-freeBits), this};
    m_allocatorTable->FormatUndoRecord(ctx, record, nullptr, &payload);
    return api::kOk;
}

// Works on the allocator named in the payload, not on the object it is called on, and turns units
// into clusters with that allocator's shift. With a shift of 2, an undone allocation of 3 units
// adds 12 clusters to FreeClusters.
Result CmsAllocator::UndoCounters(CmsTrCtx1*, const SmsAllocCountersUndo1& payload) {
    CmsAllocator* allocator = payload.Allocator;
    if (allocator == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t shift = allocator->m_granularityShift;
    // Multiplying by a power of two keeps the sign of a negative count without shifting a negative
    // number.
    const int64_t total = int64_t(payload.TotalBits) * (int64_t{1} << shift);
    const int64_t free = int64_t(payload.FreeBits) * (int64_t{1} << shift);
    allocator->m_summary.TotalClusters =
        uint64_t(int64_t(allocator->m_summary.TotalClusters) + total);
    allocator->m_summary.FreeClusters = uint64_t(int64_t(allocator->m_summary.FreeClusters) + free);
    return api::kOk;
}

// ---- regions ---------------------------------------------------------------------

Result CmsAllocator::CreateRegion(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId,
                                  int32_t kind) {
    if (m_allocatorTable == nullptr || m_currentView == nullptr) {
        return api::kNtInvalidParameter;
    }
    // The length must fit in 32 bits, hold at least one whole unit, and not run past the end of
    // the 64-bit range. With a shift of 2, a length of 3 is refused because 3 >> 2 is 0, while a
    // length of 6 passes and gets one bit.
    if (range.Length >= (uint64_t{1} << 32) || (range.Length >> m_granularityShift) == 0 ||
        range.Start + range.Length < range.Start) {
        return api::kNtInvalidParameter;
    }
    // The undo record is obtained before anything changes. If memory ran out after the insert, the
    // new row would stand without a way to take its counts back.
    SmsUndoRecord1* record = m_allocatorTable->AllocateUndo(ctx, kRefs1UndoRegionCounters,
                                                            sizeof(SmsAllocCountersUndo1), 0);
    if (record == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
    }
    RegionBuffer region(MemoryManager());
    const uint32_t bits = uint32_t(range.Length >> m_granularityShift);
    Result status =
        region.Reserve(SmsAllocatorRegion1::kFixedSize + SmsAllocatorRegion1::BitmapSizeFor(bits));
    if (status != api::kOk) {
        m_allocatorTable->FreeUndo(record);
        return REFS_ERROR(ctx->Log(), status, kSource);
    }
    // The row keeps the length it was given; only whole units have bits.
    FormatRegion(region.Region(), range, m_granularityShift, ownerId, kind);
    // Reserve set just the capacity; the length of the row comes from the header that was
    // formatted above.
    region.Length = region.Region()->RowSize;
    status = InsertRegion(ctx, m_currentView, region, 50);
    // Callers of CreateRegion see a collision when the range already has a region, and the
    // counters stay as they were.
    if (status == kNtRowExists) {
        status = api::kNtObjectNameCollision;
    }
    if (status != api::kOk) {
        m_allocatorTable->FreeUndo(record);
        return status;
    }
    // The free count is read from the formatted row because the kind decides how many units start
    // out free.
    const uint32_t freeBits = region.Region()->FreeBits;
    // The counters take whole units: a length of 6 with a shift of 2 adds 4 clusters to the total.
    m_summary.TotalClusters += uint64_t(bits) << m_granularityShift;
    m_summary.FreeClusters += uint64_t(freeBits) << m_granularityShift;
    return RecordCounters(ctx, record, bits, freeBits);
}

// Gives the region's space back and then removes its row, each in a top-level action of its own. A
// volume allocator has its space put on a delete queue, while a table allocator frees it to its
// parent. The first action is committed before the row is touched.
Result CmsAllocator::DeleteRegion(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId) {
    SmsTopLevelAction1 action{};
    ctx->BeginTopLevelAction(&action, false);
    Result status;
    if (IsVolumeAllocator()) {
        // The queue belongs to the table above the owner if there is one. For a volume allocator
        // the owner is its own table, set so in Init.
        CmsBPlusTable1* owner =
            m_ownerTable->ParentTable() != nullptr ? m_ownerTable->ParentTable() : m_ownerTable;
        status = owner->AddToDeleteQueue(ctx, range, nullptr);
    } else {
        status = m_parent != nullptr ? m_parent->FreeLcns(ctx, range, ownerId, nullptr)
                                     : api::kNtInvalidParameter;
    }
    if (status != api::kOk) {
        ctx->AbortTopLevelAction(&action);
        return status;
    }
    status = ctx->CommitTopLevelAction(&action);
    if (status != api::kOk) {
        return status;
    }
    // The subtraction is capped at the current total, so the unsigned counter cannot wrap below
    // zero.
    m_summary.TotalClusters -= std::min(m_summary.TotalClusters, range.Length);

    ctx->BeginTopLevelAction(&action, false);
    RegionKey key{range.Start, range.Length};
    const CmsRow row = KeyRow(&key);
    status = m_allocatorTable->DeleteRow(ctx, &row, 0);
    if (status != api::kOk) {
        ctx->AbortTopLevelAction(&action);
        return status;
    }
    return ctx->CommitTopLevelAction(&action);
}

// Queues the space of each region for deletion but leaves the region rows and the counters as they
// are. Running out of rows is the normal end of the walk and also covers an empty table.
Result CmsAllocator::DeleteAllRegions(CmsTrCtx1* ctx) {
    if (m_allocatorTable == nullptr || m_ownerTable == nullptr) {
        return api::kNtInvalidParameter;
    }
    CmsBPlusTable1* owner =
        m_ownerTable->ParentTable() != nullptr ? m_ownerTable->ParentTable() : m_ownerTable;
    refs1_alloc::ViewWalk walk(ctx, m_allocatorTable);
    Result status = walk.Start(0);
    while (status == api::kOk) {
        const SmsAllocatorRegion1* region = nullptr;
        status = walk.Next(&region);
        if (status != api::kOk) {
            break;
        }
        status = owner->AddToDeleteQueue(ctx, RANGE{region->Start, region->Length}, nullptr);
    }
    return status == api::kNtNoMoreMatches ? api::kOk : status;
}

// ---- the table lock ----------------------------------------------------------------

Result CmsAllocator::LockTableAllocator(CmsTrCtx1* ctx) {
    // Volume allocators and table allocators use different slots of the context, so one of each
    // can be locked at the same time. Calls nest: the root is locked on the first call, and each
    // counted call needs its own UnlockTableAllocator.
    if (IsVolumeAllocator()) {
        CmsAllocator* medium = LockOwner();
        SmsAllocatorLock1& slot = ctx->AllocatorLocks[kVolumeLockSlot];
        // If the slot already names the medium allocator, its root is locked through this context
        // and the call merely raises the count.
        if (slot.Allocator != medium) {
            if (medium->m_allocatorTable == nullptr) {
                return api::kNtInvalidParameter;
            }
            const Result status = medium->m_allocatorTable->LockRoot(ctx, &slot.LockedRoot);
            if (status != api::kOk) {
                return status;
            }
            slot.Allocator = medium;
            slot.MigratedRoot = nullptr;
            ctx->Flags |= kRefs1CtxAllocatorLocked;
        }
        ++medium->m_lockCount;
        return api::kOk;
    }
    SmsAllocatorLock1& slot = ctx->AllocatorLocks[kTableLockSlot];
    // This return leaves m_lockCount alone. The matching unlock sees another allocator in the slot
    // and returns at once, so callers can pair lock and unlock without knowing which case they
    // met.
    if (slot.Allocator != nullptr && slot.Allocator != this) {
        // One table allocator lock at a time: this one goes unlocked.
        return api::kOk;
    }
    if (slot.Allocator == nullptr) {
        if (m_allocatorTable == nullptr) {
            return api::kNtInvalidParameter;
        }
        const Result status = m_allocatorTable->LockRoot(ctx, &slot.LockedRoot);
        if (status != api::kOk) {
            return status;
        }
        slot.Allocator = this;
        slot.MigratedRoot = nullptr;
    }
    ++m_lockCount;
    return api::kOk;
}

void CmsAllocator::UnlockTableAllocator(CmsTrCtx1* ctx) {
    if (IsVolumeAllocator()) {
        CmsAllocator* medium = LockOwner();
        SmsAllocatorLock1& slot = ctx->AllocatorLocks[kVolumeLockSlot];
        // An unlock without a counted lock is ignored, so the count cannot wrap.
        if (medium->m_lockCount == 0) {
            return;
        }
        if (--medium->m_lockCount == 0 && slot.Allocator == medium) {
            SmsPage1* locked = slot.LockedRoot;
            SmsPage1* migrated = slot.MigratedRoot;
            // The page pointers are saved and the slot is emptied before the roots are unlocked,
            // so the context no longer names a page whose lock is being given up.
            slot = SmsAllocatorLock1{nullptr, nullptr, nullptr};
            medium->m_allocatorTable->UnlockRoot(ctx, locked);
            medium->m_allocatorTable->UnlockRoot(ctx, migrated);
            ctx->Flags &= ~kRefs1CtxAllocatorLocked;
        }
        return;
    }
    SmsAllocatorLock1& slot = ctx->AllocatorLocks[kTableLockSlot];
    // This is the other half of the uncounted return in LockTableAllocator: an allocator that does
    // not hold the slot has nothing to undo.
    if (slot.Allocator != this || m_lockCount == 0) {
        return;
    }
    if (--m_lockCount == 0) {
        SmsPage1* locked = slot.LockedRoot;
        SmsPage1* migrated = slot.MigratedRoot;
        slot = SmsAllocatorLock1{nullptr, nullptr, nullptr};
        m_allocatorTable->UnlockRoot(ctx, locked);
        m_allocatorTable->UnlockRoot(ctx, migrated);
    }
}

// Lets a held allocator lock follow the table's root to a new page. For each slot whose locked
// root is the given page, the table's root is locked again and kept as MigratedRoot. The first
// lock is not dropped here: UnlockTableAllocator releases both.
Result CmsAllocator::TryMigrateTableAllocatorLock(CmsTrCtx1* ctx, SmsPage1* page) {
    Result status = api::kOk;
    for (uint32_t i = kRefs1AllocatorLockSlots; i-- > 0;) {
        SmsAllocatorLock1& slot = ctx->AllocatorLocks[i];
        if (slot.Allocator == nullptr || slot.LockedRoot != page ||
            slot.Allocator->m_allocatorTable == nullptr) {
            continue;
        }
        // A slot has room for one migrated root, so an earlier one is unlocked before its place is
        // taken.
        if (slot.MigratedRoot != nullptr) {
            slot.Allocator->m_allocatorTable->UnlockRoot(ctx, slot.MigratedRoot);
            slot.MigratedRoot = nullptr;
        }
        status = slot.Allocator->m_allocatorTable->LockRoot(ctx, &slot.MigratedRoot);
    }
    return status;
}

// ---- bits of one region --------------------------------------------------------------

Result CmsAllocator::AllocateFreeSimple(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId,
                                        bool allocate, bool releaseAllowed,
                                        SmsCheckpointContext1* checkpoint) {
    (void)ownerId;
    // Changes the bits of a range that lies within one region, keeps the counters in step and
    // writes the row back to the current view. Longer ranges have to be split by the caller, as
    // FreeLcns and AllocateReservedLcns do.
    if (m_currentView == nullptr || range.Length == 0) {
        return api::kNtInvalidParameter;
    }
    RegionBuffer region(MemoryManager());
    Result status = FindRegion(ctx, m_currentView, range.Start, &region);
    if (status != api::kOk) {
        return status;
    }
    SmsAllocatorRegion1* row = region.Region();
    if (range.Start + range.Length > row->End() || range.Start + range.Length < range.Start) {
        // Never bits of a neighbouring region.
        return api::kNtInvalidParameter;
    }
    const uint32_t shift = row->Shift;
    // Turns clusters into a first bit and a bit count. For a region starting at 64 with a shift of
    // 2, the range of 8 clusters from 72 gives a = 2 and b = 2. A length below one unit still
    // counts as one bit.
    const uint32_t a = uint32_t((range.Start - row->Start) >> shift);
    const uint32_t b = uint32_t(std::max<uint64_t>(range.Length >> shift, 1));
    // The free count is kept from before the change, so the counters move by what really changed.
    // Freeing 4 units of which 1 was free already adds 3 units, not 4.
    const uint32_t before = row->FreeBits;
    if (allocate && a >= row->BitCount) {
        // Blocks past the last whole unit cannot be handed out.
        return api::kNtInvalidParameter;
    }

    SmsUndoRecord1* record = nullptr;
    // The undo record is obtained before the bits and counters change, so a failure at this point
    // has nothing to put back.
    if (allocate) {
        record = m_allocatorTable->AllocateUndo(ctx, kRefs1UndoRegionCounters,
                                                sizeof(SmsAllocCountersUndo1), 0);
        if (record == nullptr) {
            return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
        }
    }
    ChangeRegionBits(row, a, b, allocate);
    const uint64_t changed = uint64_t(allocate ? before - row->FreeBits : row->FreeBits - before);
    if (allocate) {
        m_summary.FreeClusters -= std::min(m_summary.FreeClusters, changed << shift);
    } else {
        m_summary.FreeClusters += changed << shift;
        // The checkpoint's count is fed by the medium allocator alone, when releasing is not
        // allowed, and by the full length of the range, whether or not each unit was allocated
        // before.
        if (!releaseAllowed && checkpoint != nullptr && IsMediumAllocator()) {
            checkpoint->DeallocatedCount += range.Length;
        }
    }

    bool release = false;
    // A region goes back to the parent when it is wholly free and the free share of the allocator
    // exceeds the threshold in percent. With a threshold of 50 and 1000 clusters in total, 600
    // free give 60000 > 50000 and the region goes; exactly 500 free keep it. A volume allocator
    // with units of a single block keeps its regions.
    if (!allocate && releaseAllowed && row->FreeBits == row->BitCount && m_parent != nullptr &&
        !(IsVolumeAllocator() && m_granularityShift == 0) &&
        m_summary.FreeClusters * 100 > uint64_t(m_releaseThreshold) * m_summary.TotalClusters) {
        release = true;
    }
    status = WriteRegion(ctx, m_currentView, region);
    if (status != api::kOk) {
        if (record != nullptr) {
            m_allocatorTable->FreeUndo(record);
        }
        return status;
    }
    if (allocate) {
        // The total does not change, and the free count went down by changed units, hence the
        // negative sign; the record stores the opposite.
        status = RecordCounters(ctx, record, 0, -int64_t(changed));
        if (status != api::kOk) {
            return status;
        }
    }
    // The free itself is already written by now, so a release that does not work out does not turn
    // the call into a failure.
    if (release) {
        ReleaseRegion(ctx, &region, ownerId);
    }
    return api::kOk;
}

// Hands a wholly free region back. The region is first marked wholly allocated and written, so
// that no allocation made while the space is being returned can pick a unit from it. Errors are
// logged and not returned, since the region can simply stay.
void CmsAllocator::ReleaseRegion(CmsTrCtx1* ctx, RegionBuffer* region, uint64_t ownerId) {
    SmsAllocatorRegion1* row = region->Region();
    const RANGE whole{row->Start, row->Length};
    const uint64_t size = uint64_t(row->BitCount) << row->Shift;
    ChangeRegionBits(row, 0, row->BitCount, true);
    m_summary.FreeClusters -= std::min(m_summary.FreeClusters, size);
    Result status = WriteRegion(ctx, m_currentView, *region);
    if (status == api::kOk) {
        status = DeleteRegion(ctx, whole, ownerId);
        if (status == api::kOk) {
            return;
        }
    }
    // The region stays, wholly free.
    ctx->Log() != nullptr ? (void)REFS_ERROR(ctx->Log(), status, kSource) : (void)0;
    // The row is read again because the work in between may have changed the stored copy.
    if (FindRegion(ctx, m_currentView, whole.Start, region) == api::kOk) {
        row = region->Region();
        ChangeRegionBits(row, 0, row->BitCount, false);
        (void)WriteRegion(ctx, m_currentView, *region);
    }
    // Puts back what was subtracted above when the region was marked as allocated.
    m_summary.FreeClusters += size;
}

// ---- frees ------------------------------------------------------------------------

Result CmsAllocator::FreeLcns(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId,
                              SmsCheckpointContext1* checkpoint) {
    // Frees a range of any length, one region per pass. Each pass first gets the region's page
    // ready for writing in an action of its own, then clears the bits. The allocator lock is held
    // across all passes, and a length of zero succeeds without touching a region.
    if (m_allocatorTable == nullptr || range.Start + range.Length < range.Start) {
        return api::kNtInvalidParameter;
    }
    Result status = LockTableAllocator(ctx);
    if (status != api::kOk) {
        return status;
    }
    uint64_t p = range.Start;
    uint64_t r = range.Length;
    RegionBuffer region(MemoryManager());
    while (r != 0) {
        // Copy the allocator page now, inside an action of its own, so an
        // allocation that the copy needs lands in the filtered view.
        CmsTable1* saved = m_currentView;
        m_currentView = &m_filteredView;
        SmsTopLevelAction1 action{};
        ctx->BeginTopLevelAction(&action, false);
        uint32_t set = 0;
        // Just the flags that were not set yet are added and remembered in set. Clearing exactly
        // those after the action leaves the flags of an outer caller as they were.
        for (uint32_t flag : {kRefs1CtxCollapseActions, kRefs1CtxVolumeAllocAction}) {
            if (flag == kRefs1CtxVolumeAllocAction && !IsVolumeAllocator()) {
                continue;
            }
            if ((ctx->Flags & flag) == 0) {
                ctx->Flags |= flag;
                set |= flag;
            }
        }
        // Allocations caused by the page copy are collected in the filtered view, and the next
        // step writes them to the real table. The view is purged even after a failure, so no stale
        // row is left to hide a stored one.
        status = PrepareRegionPage(ctx, p);
        if (status == api::kOk) {
            status = PersistFilteredView(ctx);
        }
        const Result purged = PurgeFilteredView(ctx);
        if (status == api::kOk) {
            status = purged;
        }
        // A call that began on the filtered view, nested in another operation, stays on it;
        // otherwise work goes on with the real table.
        m_currentView = saved == &m_filteredView ? saved : m_allocatorTable;
        if (status == api::kOk) {
            status = ctx->CommitTopLevelAction(&action);
        } else {
            ctx->AbortTopLevelAction(&action);
        }
        ctx->Flags &= ~set;

        if (status == api::kNtNotFound) {
            // Outside every region: a wholly allocated region for its unit
            // first, then the free goes on in it.
            const uint64_t unit = m_parent != nullptr ? m_parent->Granularity() : Granularity();
            // The new region is aligned to the parent's unit: for a unit of 64 and p = 200, 200 /
            // 64 * 64 = 192, so it covers 192 to 255. As p has not moved, the next pass finds this
            // region and clears the wanted part of it.
            const RANGE whole{p / unit * unit, unit};
            status = CreateRegion(ctx, whole, ownerId, kRefs1RegionAllocated);
            if (status != api::kOk) {
                break;
            }
            continue;
        }
        if (status != api::kOk) {
            break;
        }
        // The region is read here, after the action has ended, so the copy reflects anything the
        // page preparation wrote to the same row.
        status = FindRegion(ctx, m_currentView, p, &region);
        if (status != api::kOk) {
            break;
        }
        // The part ends at the region's end. Freeing 100 clusters from 200 in a region that ends
        // at 256 takes 56 in this pass and leaves 44 for the next.
        const uint64_t part = std::min(r, region.Region()->End() - p);
        status = AllocateFreeSimple(ctx, RANGE{p, part}, ownerId, false, false, checkpoint);
        if (status != api::kOk) {
            break;
        }
        p += part;
        r -= part;
    }
    UnlockTableAllocator(ctx);
    return status == api::kNtNoMoreMatches ? api::kOk : status;
}

// Pins the row for writing and lets go again without changing it; the effect wanted is that the
// page is made writable now. The not-found status matters to FreeLcns, which answers it by
// creating a region.
Result CmsAllocator::PrepareRegionPage(CmsTrCtx1* ctx, uint64_t cluster) {
    SmsLookupStack1* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    m_allocatorTable->InitializeLookupStack(stack);
    RegionKey key{cluster, 1};
    const CmsRow search = KeyRow(&key);
    CmsRow found;
    status = m_allocatorTable->PinRow(ctx, &search, kRefs1FindWrite | kRefs1PinToExpression, &found,
                                      stack, nullptr);
    m_allocatorTable->UnpinInIndex(ctx, stack, status == api::kOk ? api::kOk : status);
    ctx->PushLookupStack(stack);
    return status;
}

// Prepares the allocator page for a later free of the range, looking at the region of the first
// cluster alone. A pin without write access shows whether there is anything to do, so a page that
// is ready costs no action.
Result CmsAllocator::PreCowForFree(CmsTrCtx1* ctx, const RANGE& range) {
    if (m_allocatorTable == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result status = LockTableAllocator(ctx);
    if (status != api::kOk) {
        return status;
    }
    SmsLookupStack1* stack = nullptr;
    status = ctx->PopLookupStack(&stack);
    if (status == api::kOk) {
        m_allocatorTable->InitializeLookupStack(stack);
        RegionKey key{range.Start, 1};
        const CmsRow search = KeyRow(&key);
        CmsRow found;
        status =
            m_allocatorTable->PinRow(ctx, &search, kRefs1PinToExpression, &found, stack, nullptr);
        bool copyNow = false;
        if (status == api::kOk) {
            const SmsPage1* page = stack->Page;
            // No copy is made for a page that is prepared already, nor for one that itself sits at
            // the start of the range about to be freed. The test runs while the page is still
            // pinned, because page must not be read after the unpin.
            copyNow =
                page != nullptr && (page->Flags & kPagePrepared) == 0 && page->Lcn != range.Start;
        }
        m_allocatorTable->UnpinInIndex(ctx, stack, status);
        ctx->PushLookupStack(stack);
        if (status == api::kOk && copyNow) {
            SmsTopLevelAction1 action{};
            ctx->BeginTopLevelAction(&action, false);
            status = PrepareRegionPage(ctx, range.Start);
            if (status == api::kOk) {
                status = ctx->CommitTopLevelAction(&action);
            } else {
                ctx->AbortTopLevelAction(&action);
            }
        }
    }
    UnlockTableAllocator(ctx);
    return status;
}

// ---- questions about ranges ---------------------------------------------------------

Result CmsAllocator::IsAnyAllocated(CmsTrCtx1* ctx, const RANGE& range, bool askParent, bool* out) {
    *out = false;
    // Goes through the range region by region and stops at the first allocated unit found. An
    // empty range leaves the answer at false.
    if (m_currentView == nullptr || range.Start + range.Length < range.Start) {
        return api::kNtInvalidParameter;
    }
    const uint64_t end = range.Start + range.Length;
    RegionBuffer region(MemoryManager());
    for (uint64_t p = range.Start; p < end;) {
        Result status = FindRegion(ctx, m_currentView, p, &region);
        if (status == api::kOk) {
            if (RegionHasAllocated(*region.Region(), p, end - p)) {
                *out = true;
                return api::kOk;
            }
            p = region.Region()->End();
            continue;
        }
        if (status != api::kNtNotFound) {
            return status;
        }
        if (m_parent == nullptr) {
            // Blocks no region of the top allocator holds lie outside the
            // volume: never free.
            *out = true;
            return api::kOk;
        }
        const uint64_t unit = m_parent->Granularity();
        const uint64_t unitStart = p / unit * unit;
        // A hole in this allocator belongs to the parent, and the parent is asked about its whole
        // unit, not just the part in the range: for a unit of 64 and p = 200 it is asked about 192
        // to 255. A new region would need all of that unit. Without askParent, a hole counts as
        // not allocated.
        if (askParent) {
            status = m_parent->IsAnyAllocated(ctx, RANGE{unitStart, unit}, askParent, out);
            if (status != api::kOk || *out) {
                return status;
            }
        }
        // The search goes on at the next parent unit, in the example at 256.
        p = unitStart + unit;
    }
    return api::kOk;
}

// Marks the units of a range as allocated and leaves those alone that already are. Start and
// length must be multiples of the unit. In an allocator with a parent, a unit outside every region
// makes the call fail with not-found, while the top allocator takes such a unit as allocated and
// skips it. Units marked before a failure stay marked.
Result CmsAllocator::MarkLcnsAllocated(CmsTrCtx1* ctx, const RANGE& range) {
    const uint64_t unit = Granularity();
    if (range.Start % unit != 0 || range.Length % unit != 0) {
        return api::kNtInvalidParameter;
    }
    for (uint64_t p = range.Start; p < range.Start + range.Length; p += unit) {
        bool any = false;
        Result status = IsAnyAllocated(ctx, RANGE{p, unit}, false, &any);
        if (status != api::kOk) {
            return status;
        }
        if (!any) {
            status = AllocateFreeSimple(ctx, RANGE{p, unit}, 0, true, false, nullptr);
            if (status != api::kOk) {
                return status;
            }
        }
    }
    return api::kOk;
}

// ---- exact allocations ---------------------------------------------------------------

Result CmsAllocator::AllocateReservedLcns(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId) {
    // Allocates exactly the given range. The changes are made in the filtered view and reach the
    // real table just when the whole range has succeeded. The name refers to space that was
    // reserved beforehand, as AllocateRange does before calling this.
    if (m_allocatorTable == nullptr) {
        return api::kNtInvalidParameter;
    }
    CmsTable1* saved = m_currentView;
    m_currentView = &m_filteredView;
    const uint64_t end = range.Start + range.Length;
    RegionBuffer region(MemoryManager());
    RegionBuffer masked(MemoryManager());
    Result status = api::kOk;
    // The loop has no step of its own. A pass either brings the region into the view, creates it,
    // or allocates from it; only the last of these moves p, so the first two are followed by
    // another pass at the same place.
    for (uint64_t p = range.Start; p < end && status == api::kOk;) {
        status = FindRegion(ctx, &m_filteredView, p, &region);
        if (status == api::kNtNotFound) {
            status = FindRegion(ctx, m_allocatorTable, p, &region);
            if (status == api::kOk) {
                status = InsertRegion(ctx, &m_filteredView, region, 0);
                // The lookup just above found no such region in the view, so an existing row means
                // that the view contradicts itself.
                if (status == kNtRowExists) {
                    status = api::kNtCorruptTable;
                }
                continue;
            }
            if (status != api::kNtNotFound) {
                break;
            }
            // The top allocator has nobody to ask for more space, so a block outside its regions
            // cannot be had and is reported as taken.
            if (m_parent == nullptr) {
                status = api::kNtAlreadyCommitted;
                break;
            }
            const uint64_t unit = m_parent->Granularity();
            const RANGE whole{p / unit * unit, unit};
            // The parent must give up precisely the unit around p, and any failure there ends the
            // loop. The new region then goes into the filtered view, because CreateRegion inserts
            // into the current view, and it starts out free for the next pass.
            status = m_parent->AllocateReservedLcns(ctx, whole, ownerId);
            if (status == api::kOk) {
                status = CreateRegion(ctx, whole, ownerId, kRefs1RegionFree);
            }
            continue;
        }
        if (status != api::kOk) {
            break;
        }
        const SmsAllocatorRegion1* row = region.Region();
        const uint32_t shift = row->Shift;
        const uint64_t partEnd = std::min(end, row->End());
        // The range is widened to whole units. For a region starting at 192 with a shift of 2,
        // clusters 200 to 213 give first = 8 >> 2 = 2 and last = 21 >> 2 = 5, so four units
        // covering 200 to 215 are taken.
        const uint32_t first = uint32_t((p - row->Start) >> shift);
        if (first >= row->BitCount) {
            // The tail of a region shorter than a unit has no bits to give.
            status = api::kNtAlreadyCommitted;
            break;
        }
        const uint32_t last =
            std::min(uint32_t((partEnd - 1 - row->Start) >> shift), row->BitCount - 1);
        // Recently freed units are masked in a second copy, so they count as taken in the test
        // below without being written to the stored row as allocated.
        status = masked.Take(region.AsRow());
        if (status != api::kOk) {
            break;
        }
        MaskRecentlyFreed(ctx, masked.Region());
        if (!AreBitsClear(masked.Region()->Bitmap(), first, uint64_t(last) - first + 1)) {
            status = api::kNtAlreadyCommitted;
            break;
        }
        status = AllocateFreeSimple(
            ctx,
            RANGE{row->Start + (uint64_t(first) << shift), uint64_t(last - first + 1) << shift},
            ownerId, true, false, nullptr);
        // The row pointer still holds here, since AllocateFreeSimple reads the region into a
        // buffer of its own.
        p = row->End();
    }
    // After a failure the view is thrown away without being written, so the region rows gathered
    // for this attempt do not reach the real table.
    if (status == api::kOk) {
        status = PersistFilteredView(ctx);
    }
    const Result purged = PurgeFilteredView(ctx);
    if (status == api::kOk) {
        status = purged;
    }
    m_currentView = saved == &m_filteredView ? saved : m_allocatorTable;
    return status;
}

// Allocates one exact range for a caller, or fails as a whole. Under the allocator lock it opens
// an action, checks the range, reserves space for the operation and then lets AllocateReservedLcns
// do the work. Once the action is open, each path ends it, settles the reservation and unlocks.
Result CmsAllocator::AllocateRange(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId) {
    CFileSystemRefs1* volume = Volume();
    if (volume == nullptr || m_allocatorTable == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result status = LockTableAllocator(ctx);
    if (status != api::kOk) {
        return status;
    }
    SmsTopLevelAction1 action{};
    ctx->BeginTopLevelAction(&action, false);
    ResrvUndo1 reservation{0, this, 0};
    const uint64_t end = range.Start + range.Length;
    // A range outside the volume is answered in the same way as one already in use. Misaligned and
    // empty ranges are told apart from that as invalid parameters.
    if (int64_t(range.Start) < 0 || end < range.Start || end > volume->GetPageCount()) {
        status = api::kNtAlreadyCommitted;
    } else if (range.Start % Granularity() != 0 || range.Length % Granularity() != 0 ||
               range.Length == 0) {
        status = api::kNtInvalidParameter;
    } else {
        bool any = false;
        // The parents are asked too, since space this allocator has no region for may already be
        // in use elsewhere.
        status = IsAnyAllocated(ctx, range, true, &any);
        if (status == api::kOk && any) {
            status = api::kNtAlreadyCommitted;
        }
    }
    if (status == api::kOk) {
        uint64_t amount = range.Length;
        status = volume->ReserveForFailableOperation(ctx, amount, true, &reservation);
    }
    if (status == api::kOk) {
        // set holds just those of the two flags that were clear, so clearing them afterwards does
        // not disturb a caller that had set them itself.
        const uint32_t set = ~ctx->Flags & (kRefs1CtxCollapseActions | kRefs1CtxVolumeAllocAction);
        ctx->Flags |= set;
        status = AllocateReservedLcns(ctx, range, ownerId);
        ctx->Flags &= ~set;
    }
    if (status == api::kOk) {
        status = ctx->CommitTopLevelAction(&action);
    } else {
        ctx->AbortTopLevelAction(&action);
    }
    // Runs after success and failure alike; Flags stays zero when no reservation was made.
    if (reservation.Flags != 0) {
        volume->ProcessReservationUndo(&reservation);
    }
    UnlockTableAllocator(ctx);
    return status;
}

// ---- the filtered view ---------------------------------------------------------------

Result CmsAllocator::PersistFilteredView(CmsTrCtx1* ctx) {
    RegionBuffer region(MemoryManager());
    RegionBuffer present(MemoryManager());
    // Writing can itself allocate and add rows to the view: walk again
    // until two walks in a row leave the count unchanged.
    uint32_t quiet = 0;
    // An undisturbed view takes two walks: each leaves the count as it was and raises quiet by
    // one. A row added on the way resets quiet to zero. The limit on the walks turns a view that
    // does not settle into an error instead of an endless loop.
    for (uint32_t walks = 0; quiet < 2; ++walks) {
        if (walks > 64) {
            return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
        }
        const uint32_t before = m_filteredView.Lite().Count();
        uint64_t next = 0;
        for (;;) {
            // The next region is looked up by position each time, not followed with a cursor,
            // because writing a row can add others to the view in the middle of the walk.
            Result status = refs1_alloc::FirstAtOrAfter(ctx, &m_filteredView, next, &region);
            if (status == api::kNtNoMoreMatches) {
                break;
            }
            if (status != api::kOk) {
                return status;
            }
            next = region.Region()->End();
            status = FindRegion(ctx, m_allocatorTable, region.Region()->Start, &present);
            if (status == api::kNtNotFound) {
                status = InsertRegion(ctx, m_allocatorTable, region, 50);
            } else if (status == api::kOk) {
                // A row equal to the stored one is not written again. This is what lets the later
                // walks come to rest, since a needless write could allocate once more.
                status = present.Length == region.Length &&
                                 std::memcmp(present.Bytes, region.Bytes, region.Length) == 0
                             ? api::kOk
                             : WriteRegion(ctx, m_allocatorTable, region);
            }
            if (status != api::kOk) {
                return status;
            }
            // A region that reaches the very end of the 64-bit range has an end of zero; going on
            // from there would start the walk over.
            if (next == 0) {
                break;
            }
        }
        quiet = m_filteredView.Lite().Count() == before ? quiet + 1 : 0;
    }
    return api::kOk;
}

// Drops the collected rows without writing them, so anything worth keeping must go through
// PersistFilteredView first.
Result CmsAllocator::PurgeFilteredView(CmsTrCtx1*) {
    m_filteredView.Lite().DeleteAll();
    return api::kOk;
}

// Works from the present page count and height of the allocator table. The member passed by
// address carries a value from one call to the next, so the result can depend on earlier calls.
// Without a table nothing extra is needed.
uint64_t CmsAllocator::AdditionalReservationForTreeUpdate() {
    if (m_allocatorTable == nullptr) {
        return 0;
    }
    CFileSystemRefs1* volume = Volume();
    CmsAllocator* medium = volume != nullptr ? volume->GetMediumAllocator() : nullptr;
    return TreeUpdateReservation(m_allocatorTable->PageCount(), m_allocatorTable->Height(),
                                 &m_treeUpdateReservation,
                                 medium != nullptr ? medium->Granularity() : 4);
}

// Changes the bitmap of the row it is given and leaves the row's free count alone here. It is
// therefore meant for a copy that is not written back, as in AllocateReservedLcns.
void CmsAllocator::MaskRecentlyFreed(CmsTrCtx1* ctx, SmsAllocatorRegion1* row) {
    CFileSystemRefs1* volume = Volume();
    if (volume != nullptr) {
        volume->MaskOutRecentlyDeallocated(ctx, RANGE{row->Start, row->Length}, row->Shift,
                                           row->Bitmap());
    }
}

// ---- volume-wide walks (the medium allocator) ----------------------------------------

Result CmsAllocator::SetAllocatedLcnBitmap(CmsTrCtx1* ctx, uint8_t* bitmap, const RANGE& range) {
    if (m_allocatorTable == nullptr || bitmap == nullptr) {
        return api::kNtInvalidParameter;
    }
    refs1_alloc::ViewWalk walk(ctx, m_allocatorTable);
    // The caller counts in clusters and the regions in blocks, so the start is converted for the
    // walk; MarkRegionInVolumeBitmap gets the range in the caller's clusters.
    Result status = walk.Start(range.Start * kRefs1BlocksPerCluster);
    while (status == api::kOk) {
        const SmsAllocatorRegion1* region = nullptr;
        status = walk.Next(&region);
        if (status != api::kOk) {
            break;
        }
        // False from the helper ends the walk early, and the call then still succeeds.
        if (!MarkRegionInVolumeBitmap(*region, bitmap, range.Start, range.Length)) {
            break;
        }
    }
    return status == api::kNtNoMoreMatches ? api::kOk : status;
}

namespace {

// Region rows of a table as a region source.
class WalkSource : public CmsRegionSource1 {
public:
    // The walk is borrowed, not owned: it must already be started and must outlive this source.
    explicit WalkSource(refs1_alloc::ViewWalk* walk) : m_walk(walk) {}
    // Lets TrimRegions and SieveRegions draw rows from a table walk through the general source
    // interface. The length is zero on failure and at the end of the rows, so a stale length is
    // not passed on.
    Result Next(const SmsAllocatorRegion1** row, uint32_t* length) override {
        const Result status = m_walk->Next(row);
        *length = status == api::kOk ? m_walk->Length() : 0;
        return status;
    }

private:
    refs1_alloc::ViewWalk* m_walk;
};

class VolumeSink : public CmsDiscardSink1 {
public:
    // Passes the discards that TrimRegions decides on to the volume, which is borrowed for the
    // time of the call.
    explicit VolumeSink(CFileSystemRefs1* volume) : m_volume(volume) {}
    Result Discard(uint64_t start, uint64_t length) override {
        return m_volume->DiscardClusters(start, length);
    }

private:
    CFileSystemRefs1* m_volume;
};

// Bundles the two values MaskRecent needs, because the callback has room for a single pointer.
struct MaskArgument {
    CFileSystemRefs1* Volume;
    CmsTrCtx1* Ctx;
};

// Masks the separate bits it is handed and not the bitmap inside the row, so the stored region
// stays unchanged.
void MaskRecent(void* argument, const SmsAllocatorRegion1& row, uint8_t* bits) {
    const auto* a = static_cast<const MaskArgument*>(argument);
    a->Volume->MaskOutRecentlyDeallocated(a->Ctx, RANGE{row.Start, row.Length}, row.Shift, bits);
}

}  // namespace

Result CmsAllocator::TrimFreeBlocks(CmsTrCtx1* ctx, const VOZD_TRIM_RANGE& trim,
                                    uint64_t* trimmedBytes) {
    *trimmedBytes = 0;
    CFileSystemRefs1* volume = Volume();
    if (volume == nullptr || m_allocatorTable == nullptr) {
        return api::kNtInvalidParameter;
    }
    // The byte range is widened to whole blocks: a range from one and a half to two and a half
    // blocks becomes start = 1 and end = 3, with the end not included.
    const uint64_t start = trim.Start >> kRefs1BlockShift;
    uint64_t end = UINT64_MAX;
    if (trim.Length != UINT64_MAX) {
        const uint64_t last = trim.Start + trim.Length;
        // A sum that wraps around is taken as no upper limit, the same as a length of UINT64_MAX.
        end = last < trim.Start
                  ? UINT64_MAX
                  : (last >> kRefs1BlockShift) + ((last & (kRefs1BlockSize - 1)) != 0 ? 1 : 0);
    }
    // The minimum length is rounded up to whole blocks and is at least one: zero gives 1, and one
    // byte more than a block gives 2. Adding the odd part after the shift avoids an overflow for
    // very large values.
    const uint64_t minimum =
        std::max<uint64_t>((trim.MinimumLength >> kRefs1BlockShift) +
                               ((trim.MinimumLength & (kRefs1BlockSize - 1)) != 0 ? 1 : 0),
                           1);
    refs1_alloc::ViewWalk walk(ctx, m_allocatorTable);
    Result status = walk.Start(start);
    // Whatever count TrimRegions has left here is converted and reported even if it returns an
    // error.
    uint64_t trimmed = 0;
    if (status == api::kOk) {
        WalkSource source(&walk);
        VolumeSink sink(volume);
        MaskArgument mask{volume, ctx};
        // Blocks freed since either of the last two checkpoints are still
        // named by a durable tree: never discarded.
        status = TrimRegions(&source, &sink, start, end, minimum, &MaskRecent, &mask, &trimmed,
                             MemoryManager());
    } else if (status == api::kNtNoMoreMatches) {
        status = api::kOk;
    }
    *trimmedBytes = trimmed << kRefs1BlockShift;
    return status;
}

// Leaves the evaluation of free runs to SieveRegions, over all regions from block 0 and with
// minimumRun as given. An empty table succeeds with a count of zero. Unlike TrimFreeBlocks, it
// hands over no mask for recently freed blocks, and the unnamed argument is not used.
Result CmsAllocator::SieveFreeBlocks(CmsTrCtx1* ctx, void*, uint64_t minimumRun, uint64_t* count) {
    *count = 0;
    if (m_allocatorTable == nullptr) {
        return api::kNtInvalidParameter;
    }
    refs1_alloc::ViewWalk walk(ctx, m_allocatorTable);
    Result status = walk.Start(0);
    if (status == api::kNtNoMoreMatches) {
        return api::kOk;
    }
    if (status != api::kOk) {
        return status;
    }
    WalkSource source(&walk);
    return SieveRegions(&source, minimumRun, count);
}

}  // namespace VOZD
