// Commit, flush and the tables written at checkpoint.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_integrity.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/refs3_writeplan.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";

// The flags RefsFlushVolume drops on a read-only volume, and the mount flag
// that drops them too.
constexpr uint32_t kFlushWriteBits = 0x3;
constexpr uint64_t kMountNoCheckpointWrites = 0x8000000;

// Holds the id handed out last. It lives at file scope, so volumes open in one process draw from
// the same sequence.
uint32_t g_flushId = 0;

void PutLe32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
void PutLe64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
uint32_t GetLe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// Zero is left out because NotifyCheckpointFlushStart returns 0 for "no flush started" and a
// location without a pending flush stores 0. After 0xFFFFFFFF the increment wraps to 0 and the
// call returns 1.
uint32_t Refs3NextFlushId() {
    ++g_flushId;
    if (g_flushId == 0) {
        g_flushId = 1;
    }
    return g_flushId;
}

// The value counts as already used: after setting 41 the next id is 42, and after setting
// 0xFFFFFFFF it is 1.
void Refs3SetFlushIdCounter(uint32_t value) {
    g_flushId = value;
}

// ---- bound-set lists ----

Result SmsBoundSetList::Append(SmsBindable* set) {
    if (Contains(set)) {
        return api::kOk;
    }
    if (Count == Capacity) {
        if (MemoryManager == nullptr) {
            return api::kErrNoMemory;
        }
        // Capacity runs 0, 8, 16, 32 and so on. The new array is filled before the old one is
        // freed, so a failed Malloc loses no entry.
        const uint32_t grown = Capacity == 0 ? 8 : Capacity * 2;
        auto* items =
            static_cast<SmsBindable**>(MemoryManager->Malloc(sizeof(SmsBindable*) * grown, 0));
        if (items == nullptr) {
            return api::kErrNoMemory;
        }
        if (Count != 0) {
            std::memcpy(items, Items, sizeof(SmsBindable*) * Count);
        }
        if (Items != nullptr) {
            MemoryManager->Free(Items);
        }
        Items = items;
        Capacity = grown;
    }
    Items[Count++] = set;
    return api::kOk;
}

// Closes the gap with memmove, which keeps the order of the sets behind it; the drain loops work
// from the front and rely on that order. Removing the last of 5 entries moves 5 - 4 - 1 = 0
// pointers. A set that is not listed changes nothing.
void SmsBoundSetList::Remove(const SmsBindable* set) {
    for (uint32_t i = 0; i < Count; ++i) {
        if (Items[i] == set) {
            std::memmove(&Items[i], &Items[i + 1], sizeof(SmsBindable*) * (Count - i - 1));
            --Count;
            return;
        }
    }
}

bool SmsBoundSetList::Contains(const SmsBindable* set) const {
    for (uint32_t i = 0; i < Count; ++i) {
        if (Items[i] == set) {
            return true;
        }
    }
    return false;
}

// Moves one set at a time, appending to the other list before removing it here, so a set is on at
// least one list throughout. If Append fails, the sets already moved stay moved and the failing
// one and those behind it stay here. The other list must be a different one: on itself, Append
// would find the duplicate and Remove would then drop the set.
Result SmsBoundSetList::MoveTo(SmsBoundSetList& other) {
    while (Count != 0) {
        const Result status = other.Append(Items[0]);
        if (status != api::kOk) {
            return status;
        }
        Remove(Items[0]);
    }
    return api::kOk;
}

// Frees the pointer array alone; the sets are not touched and their queue marks stay. The memory
// manager is kept, so a later Append can start again at 8 entries.
void SmsBoundSetList::Free() {
    if (Items != nullptr && MemoryManager != nullptr) {
        MemoryManager->Free(Items);
    }
    Items = nullptr;
    Count = 0;
    Capacity = 0;
}

// ---- the volume's queued bound-set list ----

Result Refs3QueueBoundSet(CFileSystemRefs* volume, SmsBindable* set) {
    if (volume == nullptr || set == nullptr || set->m_owner == nullptr) {
        return api::kOk;
    }
    if (set->m_queuedOn != nullptr) {
        return api::kOk;
    }
    SmsBoundSetList& list = volume->QueuedBoundSets();
    if (list.MemoryManager == nullptr) {
        list.MemoryManager = volume->GetMemMgr();
    }
    // Appending comes before the set is marked. After a failed Append, m_queuedOn is still null,
    // so the set does not claim a place it lacks and a later call can try again.
    const Result status = list.Append(set);
    if (status != api::kOk) {
        return status;
    }
    // Not counted: a table kept alive by the list after its holder let it
    // go would be opened a second time (by id, a second object over the
    // same tree). Its holder writes it when it lets go; its teardown takes
    // the set off the list.
    set->m_queuedOn = volume;
    set->m_counted = false;
    return api::kOk;
}

// Undoes the queueing and returns the owner when the list entry held a counted reference, which
// the caller must then release; otherwise it returns null. Refs3QueueBoundSet queues sets
// uncounted, so null is the usual answer for those. The marks are cleared before the return, so a
// second call does nothing and cannot hand out the reference twice.
CmsBPlusTable* Refs3TakeOffQueuedList(SmsBindable* set) {
    if (set == nullptr || set->m_queuedOn == nullptr) {
        return nullptr;
    }
    set->m_queuedOn->QueuedBoundSets().Remove(set);
    set->m_queuedOn = nullptr;
    const bool counted = set->m_counted;
    set->m_counted = false;
    return counted ? set->m_owner : nullptr;
}

void Refs3ReleaseQueuedBoundSets(CFileSystemRefs* volume) {
    SmsBoundSetList& list = volume->QueuedBoundSets();
    while (!list.Empty()) {
        SmsBindable* set = list.First();
        // A set whose m_queuedOn is null or names another volume is not removed from this list by
        // the call. The test that follows removes it by hand; without that the loop would meet the
        // same first set without end.
        CmsBPlusTable* owner = Refs3TakeOffQueuedList(set);
        if (list.First() == set) {
            // Put on the list by other means.
            list.Remove(set);
        }
        // The release comes after the last use of the set, since it can be what ends the owner.
        if (owner != nullptr) {
            owner->Release();
        }
    }
}

// Hands everything this state holds back to another state: freed clusters, released pages, their
// total and the bound sets. The sets go last because theirs is the one step that can report
// failure; by then the maps and the total have moved, and the sets not yet moved remain here. A
// map missing on either side is skipped.
Result SmsCheckpointState::MoveTo(SmsCheckpointState& to) {
    if (FreedClusters != nullptr && to.FreedClusters != nullptr) {
        to.FreedClusters->Merge(FreedClusters);
    }
    if (ReleasedPages != nullptr && to.ReleasedPages != nullptr) {
        to.ReleasedPages->Merge(ReleasedPages);
    }
    // The total is zeroed once added, so repeating the move after a failure does not count the
    // clusters twice.
    to.FreedClusterTotal += FreedClusterTotal;
    FreedClusterTotal = 0;
    return BoundSets.MoveTo(to.BoundSets);
}

// ---- commit ----

Result CFileSystemRefs::CommitTx(CmsTrCtx* ctx, bool, bool, SmsLsn*, CmsTable** tableOut) {
    if (tableOut != nullptr) {
        *tableOut = nullptr;
    }
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    // Cached pins move to the tables' caches: they outlive the transaction.
    if (ctx->PinCache != nullptr) {
        CmsPinCache::TransferTransactionCachedPins(ctx);
    }
    if (ctx->UndoList == nullptr) {
        return api::kOk;
    }
    // The table is taken from the undo list before the records are committed, while the list still
    // leads to it. The caller receives a reference of its own and must release it, also when the
    // commit that follows fails.
    if (tableOut != nullptr && ctx->UndoList->Table != nullptr) {
        ctx->UndoList->Table->AddRef();
        *tableOut = ctx->UndoList->Table;
    }
    const Result status = ctx->CommitUndoRecords(nullptr);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

Result CFileSystemRefs::Commit(CmsTrCtx* ctx, CmsTable** tableOut) {
    return CommitTx(ctx, false, false, nullptr, tableOut);
}

// ---- checkpoints ----

namespace {

// Passes over one bound-set list before a set that stays first ends it.
constexpr uint32_t kBoundSetAttempts = 3;
// Leftover-tree rounds of one checkpoint before it gives up.
constexpr uint32_t kLeftoverRounds = 4;
constexpr uint32_t kSpareMapBuckets = 10000;

// Marks the record location as holding no usable record. The state kept with the location, its
// held clusters and bound sets, is not touched, and neither is a pending flush id.
void MarkLocationFailed(SmsCheckpointLocation& location) {
    location.Lsn = 0;
    location.Durable = 0;
    location.Failed = 1;
}

// Gives the number of clusters in a container as a shift. With 4 KiB clusters (shift 12) the
// result is 26 - 12 = 14, so 16384 clusters; with 64 KiB clusters (shift 16) it is 10, so 1024
// clusters. A cluster shift of 0, or of 26 and above, gives 0, which InitCheckpointState refuses.
uint8_t ContainerShiftFor(uint8_t clusterShift) {
    // Containers of 64 MiB.
    return clusterShift != 0 && clusterShift < 26 ? uint8_t(26 - clusterShift) : 0;
}

}  // namespace

// Writes the allocators' state in a fixed order: unconsumed batches go back, the filtered view is
// written, then the three summaries, then the commit. Each step runs only if those before it
// succeeded, and after a failure nothing is committed here. Checkpoint calls it before the first
// tree pass and again before the second. Without a global allocator, or with writes suppressed, it
// succeeds without doing anything.
Result CFileSystemRefs::PersistAllocatorState(CmsTrCtx* ctx) {
    CmsGlobalAllocator* global = GetGlobalAllocator();
    if (global == nullptr || WritesSuppressed()) {
        return api::kOk;
    }
    // A child's unconsumed batch goes back first: written as handed out it
    // would be lost to the next start.
    Result status = api::kOk;
    for (CmsAllocatorBase* a : {GetContainerAllocator(), GetSmallAllocator()}) {
        if (status == api::kOk && a != nullptr) {
            status = a->FreePreAllocatedLcns(ctx);
        }
    }
    if (status == api::kOk) {
        status = global->PersistFilteredView(ctx);
    }
    // Summaries follow the returned batches and the filtered view, so they are taken from the
    // state those two steps leave.
    for (CmsAllocatorBase* a :
         {GetContainerAllocator(), static_cast<CmsAllocatorBase*>(global), GetSmallAllocator()}) {
        if (status == api::kOk && a != nullptr) {
            status = a->CommitAllocatorSummary(ctx);
        }
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    return status;
}

// The result indexes m_replacedPages and must match the owners array in FreeQueuedReplacedPages: 0
// for the container allocator, 1 for the medium, 2 for the small. Minus one means no queue exists
// for the allocator, and QueueReplacedPage then leaves the page to its caller.
int CFileSystemRefs::ReplacedPageQueueIndex(const CmsAllocatorBase* allocator) const {
    // Only the medium allocator's pages: a child allocator hands a freed
    // region back to its parent, and the two would then both give out its
    // clusters; the children's pages go through the delete queue.
    if (allocator == nullptr)
        return -1;
    if (allocator == m_containerAllocator)
        return 0;
    if (allocator == m_mediumAllocator)
        return 1;
    return allocator == m_smallAllocator ? 2 : -1;
}

// Looks in all three queues, whichever allocator the cluster came from. The queues hold cluster
// numbers as the page's tuple gave them, without translation, so the number passed in must be of
// that kind.
bool CFileSystemRefs::IsReplacedPageQueued(uint64_t cluster) const {
    for (const SmsOwnedRangeMap& queue : m_replacedPages) {
        if (queue.Map != nullptr && queue.Map->IsRangeMapped(RANGE{cluster, 1})) {
            return true;
        }
    }
    return false;
}

// Queues a replaced page's clusters until FreeQueuedReplacedPages gives them back. The return
// value says who deals with the page: false means no queue fits and nothing was done, true means
// the page was taken on here, and then the status tells whether that worked. A caller must
// therefore read the status whenever it gets true.
bool CFileSystemRefs::QueueReplacedPage(CmsTrCtx* ctx, CmsBPlusTable* table, const LcnTuple& tuple,
                                        Result* status) {
    *status = api::kOk;
    const int index = ReplacedPageQueueIndex(AllocatorFor(table));
    if (index < 0) {
        return false;
    }
    SmsOwnedRangeMap& queue = m_replacedPages[index];
    // A queue's map is made when its first page arrives; the readers treat a null map as an empty
    // queue.
    if (queue.Map == nullptr) {
        queue.Map = CmsContainerRangeMap::Create(m_pMM, ContainerShiftFor(m_clusterShift),
                                                 kRefs3TrimQueueBuckets);
        if (queue.Map == nullptr) {
            *status = REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
            return true;
        }
    }
    RANGE runs[4] = {};
    const uint32_t count = CompactLcnToRange(tuple, runs);
    const uint64_t containerSize = uint64_t{1} << queue.Map->ContainerShift();
    for (uint32_t i = 0; i < count; ++i) {
        RANGE run = runs[i];
        while (run.Length != 0) {
            // The map files runs by container, so a run is cut at each container boundary. With
            // 16384 clusters in a container, a run of 8 at 16380 has room for 16384 - 16380 = 4
            // and is added as 4 clusters at 16380 and 4 at 16384.
            const uint64_t room = containerSize - (run.Start & (containerSize - 1));
            const RANGE piece{run.Start, run.Length < room ? run.Length : room};
            const Result st =
                queue.Map->AddRange(ctx, piece, nullptr, 0, 0, 0, false, nullptr, nullptr);
            if (st != api::kOk) {
                *status = REFS_ERROR(m_pLog, st, kSource);
                return true;
            }
            // Counted piece by piece, so if a later piece fails the count still agrees with what
            // was added before it.
            m_queuedReplacedClusters += piece.Length;
            run.Start += piece.Length;
            run.Length -= piece.Length;
        }
    }
    return true;
}

// The direct route: the page's runs go back under the given checkpoint without passing through a
// queue.
Result CFileSystemRefs::FreeReplacedPage(CmsTrCtx* ctx, CmsBPlusTable* table, const LcnTuple& tuple,
                                         SmsCheckpointContext* checkpoint) {
    RANGE runs[4] = {};
    const uint32_t count = CompactLcnToRange(tuple, runs);
    return FreeReplacedRuns(ctx, AllocatorFor(table), runs, count, checkpoint);
}

// Frees runs so that their clusters cannot be handed out before a checkpoint makes that possible.
// Each run is translated to real clusters, entered in one of the checkpoint's holding maps, and
// then freed in the allocator. Runs are handled one after another, so an error leaves the earlier
// runs of the call freed and held.
Result CFileSystemRefs::FreeReplacedRuns(CmsTrCtx* ctx, CmsAllocatorBase* allocator,
                                         const RANGE* runs, uint32_t count,
                                         SmsCheckpointContext* checkpoint) {
    if (allocator == nullptr || checkpoint == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    // Only the container allocator's pages name real clusters; the medium
    // allocator frees real clusters, a child translates its own.
    CmsVolumeContainer* container = allocator->IsContainerAllocator() ? nullptr : m_container;
    // Two things depend on this: which map holds the clusters back, and whether the allocator is
    // given the translated pieces or the run as the page named it.
    const bool medium = allocator->IsGlobal() || allocator == m_mediumAllocator;
    constexpr uint32_t kMaxPieces = 16;
    for (uint32_t i = 0; i < count; ++i) {
        if (runs[i].Length == 0) {
            continue;
        }
        // The real clusters the allocators search, where the run's
        // containers put them.
        RANGE pieces[kMaxPieces] = {};
        uint32_t pieceCount = 0;
        RANGE rest = runs[i];
        while (rest.Length != 0) {
            // Without a container to ask, the run stands for itself. Otherwise the translation may
            // cover only the front of what is left, and the loop asks again for the remainder.
            RANGE real = rest;
            Result st = api::kOk;
            if (container != nullptr) {
                st = container->ContainerRangeToRealRangeUnsafe(ctx, rest, &real);
                // A length of zero would keep the loop from advancing, and one longer than the
                // rest would make the subtraction below wrap, so both are treated as corruption.
                if (st == api::kOk && (real.Length == 0 || real.Length > rest.Length)) {
                    st = api::kNtCorruptTable;
                }
            }
            // A map's run stays inside one of its containers.
            const uint64_t unit = uint64_t{1} << ContainerShiftFor(m_clusterShift);
            // The piece is cut by its real start, not by the start in the page's numbering. With
            // units of 16384 and a real start of 32760, room is 8; a run of 20 yields a piece of
            // 8, and the remaining 12 are translated afresh.
            const uint64_t room = unit - (real.Start & (unit - 1));
            real.Length = real.Length < room ? real.Length : room;
            // The array takes 16 pieces; a run that needs a seventeenth is refused. Nothing of
            // this run is held or freed yet, so there is nothing to undo.
            if (st != api::kOk || pieceCount == kMaxPieces) {
                return REFS_ERROR(m_pLog, st != api::kOk ? st : api::kNtCorruptTable, kSource);
            }
            pieces[pieceCount++] = real;
            rest.Start += real.Length;
            rest.Length -= real.Length;
        }
        // Held back before they are free, never named once they are not:
        // the medium allocator writes whatever its maps hold as free. Its
        // frees wait in the freed clusters (its filtered view); a child's
        // in the released pages, which only the children mask.
        auto hold = [&](CmsContainerRangeMap* map, uint32_t from) -> Result {
            // Adds the pieces from the given index on. If one fails, those this call added are
            // removed again, so the map gets the whole batch or none of it. A null map counts as
            // success.
            for (uint32_t p = from; map != nullptr && p < pieceCount; ++p) {
                const Result st =
                    map->AddRange(ctx, pieces[p], nullptr, 0, 0, 0, false, nullptr, nullptr);
                if (st != api::kOk) {
                    for (uint32_t q = from; q < p; ++q) {
                        map->RemoveRange(pieces[q]);
                    }
                    return st;
                }
            }
            return api::kOk;
        };
        auto unhold = [&](CmsContainerRangeMap* map, uint32_t from) {
            for (uint32_t p = from; map != nullptr && p < pieceCount; ++p) {
                map->RemoveRange(pieces[p]);
            }
        };
        // Exactly one map is chosen: freed clusters for the medium or global allocator, released
        // pages for a child.
        CmsContainerRangeMap* held = medium ? checkpoint->FreedClusters : checkpoint->ReleasedPages;
        Result st = hold(held, 0);
        if (st != api::kOk) {
            return REFS_ERROR(m_pLog, st, kSource);
        }
        if (medium) {
            for (uint32_t p = 0; p < pieceCount && st == api::kOk; ++p) {
                st = allocator->FreeLcns(ctx, &pieces[p], 1, 0, checkpoint, nullptr);
            }
        } else {
            // A child is given the run in the page's own numbering and translates it itself; the
            // real pieces served only for the holding map.
            st = allocator->FreeLcns(ctx, &runs[i], 1, 0, checkpoint, nullptr);
        }
        if (st == api::kOk) {
            // The global allocator counts what it frees for the checkpoint
            // itself.
            if (medium && !allocator->IsGlobal()) {
                checkpoint->FreedClusterTotal += runs[i].Length;
            }
            continue;
        }
        unhold(held, 0);
        // Pages made before the child allocators had regions (root pages of
        // a new volume) come from the medium allocator: no region of the
        // child holds them.
        const bool viaMedium = st == api::kNtNotFound && !medium && m_mediumAllocator != nullptr;
        if (!viaMedium) {
            return REFS_ERROR(m_pLog, st, kSource);
        }
        // The clusters change maps: the child's entry was removed above, and they must be in the
        // freed clusters before the medium allocator sees them as free.
        st = hold(checkpoint->FreedClusters, 0);
        if (st != api::kOk) {
            return REFS_ERROR(m_pLog, st, kSource);
        }
        for (uint32_t p = 0; p < pieceCount; ++p) {
            st = m_mediumAllocator->FreeLcns(ctx, &pieces[p], 1, 0, checkpoint, nullptr);
            if (st != api::kOk) {
                // Pieces before p are already free in the allocator and stay held; only those from
                // p on, which were not freed, leave the map.
                unhold(checkpoint->FreedClusters, p);
                return REFS_ERROR(m_pLog, st, kSource);
            }
            if (!m_mediumAllocator->IsGlobal()) {
                checkpoint->FreedClusterTotal += pieces[p].Length;
            }
        }
    }
    return api::kOk;
}

// Gives the queued pages back to the allocators they came from, one queue after another. A queue
// is emptied only when each of its runs was freed, and the cluster count is reset only when all
// queues went through. After an error the failing queue is still complete and can be walked again.
Result CFileSystemRefs::FreeQueuedReplacedPages(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint) {
    CmsAllocatorBase* owners[3] = {m_containerAllocator, m_mediumAllocator, m_smallAllocator};
    for (uint32_t i = 0; i < 3; ++i) {
        CmsContainerRangeMap* queue = m_replacedPages[i].Map;
        if (queue == nullptr || queue->TotalEntries() == 0) {
            continue;
        }
        // Entries without an owner cannot be given back, so this is an error and the queue keeps
        // them.
        if (owners[i] == nullptr) {
            return REFS_ERROR(m_pLog, api::kNtInternalError, kSource);
        }
        // The bucket callback is a plain function pointer and cannot capture, so what it needs
        // travels in this struct through the context pointer. The struct lives on this stack
        // frame, which lasts for the whole walk.
        struct Walk {
            CFileSystemRefs* Volume;
            CmsAllocatorBase* Owner;
            SmsCheckpointContext* Checkpoint;
        } walk{this, owners[i], checkpoint};
        const CmsContainerRangeMap::BucketCallback callback =
            [](CmsTrCtx* c, CmsContainerRangeMap* map, SmsContainerRangeMapListHead* head,
               SmsHashQuickIndex*, void* context) -> Result {
            auto* w = static_cast<Walk*>(context);
            // A run stores its offset within the container, and the container number supplies the
            // upper bits. Container 2 with a shift of 14 gives a base of 32768; offset 5 then
            // names cluster 32773.
            const uint64_t base = head->Container() << map->ContainerShift();
            uint32_t runs = 0;
            for (SmsContainerRangeMapEntry* run = head->First; run != nullptr; run = run->Next) {
                // Bounds the walk: a damaged list that links back to itself ends as corruption
                // after 1048576 runs instead of looping for good.
                if (++runs > (1u << 20)) {
                    return api::kNtCorruptTable;
                }
                if ((run->Flags & kCrmRunDone) != 0 || run->Length == 0) {
                    continue;
                }
                const RANGE piece{base | run->Offset, run->Length};
                // A failure keeps the queue: freeing twice changes nothing.
                const Result st =
                    w->Volume->FreeReplacedRuns(c, w->Owner, &piece, 1, w->Checkpoint);
                if (st != api::kOk) {
                    return st;
                }
            }
            return api::kOk;
        };
        const Result st = queue->ForEachContainerBucket(ctx, nullptr, callback, &walk);
        if (st != api::kOk) {
            return REFS_ERROR(m_pLog, st, kSource);
        }
        queue->DeleteAll();
    }
    m_queuedReplacedClusters = 0;
    return api::kOk;
}

Result CFileSystemRefs::RunBoundTreeUpdate(CmsTrCtx* ctx, CmsBPlusTable* head,
                                           SmsCheckpointContext* context, uint32_t mode,
                                           bool* written, bool* moreNeeded, uint64_t token) {
    // Both passes run in checkpoint mode with the context; the second (the
    // transaction marked as the checkpoint pass) advances the checkpoint
    // values, the first also drains the sets merged into the bound set.
    if ((ctx->Flags2 & kRefs3Ctx2CheckpointPass) == 0) {
        return head->UpdateBoundTrees(ctx, context, mode, written, moreNeeded, token);
    }
    // The second pass hands over no place for the "more needed" answer and no token, so the
    // caller's flag keeps the value it had before the call.
    return head->UpdateBoundTrees(ctx, context, mode, written, nullptr, 0);
}

// Checkpoint calls this twice around a record: once so that the tree pages are durable before the
// record naming them is written, and once so that the record itself is durable before the location
// counts as good. Where writes are forbidden or suppressed it succeeds without touching the
// device.
Result CFileSystemRefs::FlushDeviceForCheckpoint() {
    if (WritesForbidden() || WritesSuppressed()) {
        return api::kOk;
    }
    if (m_pDevice == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtVolumeDismounted, kSource);
    }
    const Result status = m_pDevice->Flush(0);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Runs one checkpoint: write queued trees, switch contexts, persist allocators, update the global
// tables in up to two passes, flush, write the record, flush again. A failure on the way mostly
// does not return at once; it takes the record bit out of the mode, and the closing part then
// decides between recording the new state and handing the held clusters on to the next checkpoint.
Result CFileSystemRefs::Checkpoint(CmsTrCtx* ctx, uint32_t mode, const void* restartData,
                                   uint32_t restartLength, bool* recorded) {
    if (recorded != nullptr) {
        *recorded = false;
    }
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    // Read-only means read-only: no record, and no tree either.
    if (WritesForbidden()) {
        return api::kOk;
    }
    // With this set, a failed metadata write does not by itself count as a failure of the tree
    // passes. It can also be switched on further down, and at the end it marks the volume as
    // failed.
    bool closing = (mode & 3) == kRefs3CkptReleasePins;
    // The tables changed since the last update are written first, as an
    // ordinary update: the object table this checkpoint writes then names
    // their new roots, and a table closed meanwhile is not left behind in
    // memory.
    if (m_started && !IsMetadataWriteFailed()) {
        const Result lazy = LazyWrite(ctx);
        if (lazy != api::kOk) {
            return REFS_ERROR(m_pLog, lazy, kSource);
        }
    }
    // The parts that persist only at a checkpoint (the integrity state's
    // view) see it for the whole call, across its commits.
    struct CheckpointMark {
        CmsTrCtx* ctx;
        uint32_t before;
        // Only the one bit is put back. Other bits changed during the call keep their new values,
        // and a context that carried the mark on entry still carries it afterwards. The destructor
        // covers the early returns below as well.
        ~CheckpointMark() { ctx->Flags2 = (ctx->Flags2 & ~kRefs3Ctx2Checkpoint) | before; }
    } mark{ctx, ctx->Flags2 & kRefs3Ctx2Checkpoint};
    ctx->Flags2 |= kRefs3Ctx2Checkpoint;
    // The first context's map serves as the sign that the checkpoint state was set up, so the
    // first checkpoint builds it.
    if (m_checkpointContexts[0].FreedClusters == nullptr) {
        const Result made = InitCheckpointState();
        if (made != api::kOk) {
            return made;
        }
    }

    Result status = UpdateTreesBoundToCheckpoint(ctx);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }

    // Switch contexts; trees the last checkpoint left unwritten go first.
    for (uint32_t round = 0;; ++round) {
        // Each round flips the current context. Say context 0 is current and still lists sets:
        // round 0 makes 1 current, moves the sets there and updates them; round 1 makes 0 current
        // again, finds 1 empty and stops. Up to four such moves are made, and a fifth look that
        // still finds sets gives up.
        m_currentContext ^= 1;
        if (!m_started) {
            if ((mode & kRefs3CkptWriteRecord) != 0) {
                // Without a started volume there is no record to write, so asking for one is an
                // error; any other mode goes on after the switch.
                return api::kNtVolumeDismounted;
            }
            break;
        }
        SmsCheckpointContext& previous = m_checkpointContexts[m_currentContext ^ 1];
        if (previous.BoundSets.Empty() || IsMetadataWriteFailed()) {
            m_updateFailureCount = 0;
            break;
        }
        if (round >= kLeftoverRounds) {
            return REFS_ERROR(m_pLog, api::kNtUnsuccessful, kSource);
        }
        MarkLocationFailed(m_checkpointLocations[m_nextCheckpointIndex]);
        status = previous.MoveTo(m_checkpointContexts[m_currentContext]);
        if (status == api::kOk) {
            status = UpdateTreesBoundToCheckpoint(ctx);
        }
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    SmsCheckpointContext* previous = &m_checkpointContexts[m_currentContext ^ 1];
    SmsCheckpointContext* current = &m_checkpointContexts[m_currentContext];

    // After a failed metadata write no record may name the trees, so the record bit and the
    // restart data are dropped. If no other work was asked for, the call ends here.
    if (IsMetadataWriteFailed()) {
        restartData = nullptr;
        restartLength = 0;
        mode &= ~(kRefs3CkptWriteRecord | kRefs3CkptNotForTrees);
        if (mode == 0) {
            return api::kNtVolumeDismounted;
        }
    }
    if ((mode & kRefs3CkptFinal) != 0) {
        m_volumeOptions |= kRefs3OptionFinalCheckpoint;
    }
    if (!IsMetadataWriteFailed()) {
        status = PersistAllocatorState(ctx);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    // No return stands between this point and the clean-up at the end, so the mode flag is taken
    // off on each path. An early return added below would leave it set in the caller's context.
    ctx->Flags |= kRefs3CtxCheckpointMode;

    Result result = api::kOk;
    // Two switches steer the end of the call. The first marks the record location as failed when
    // no record is written; the second, when false, keeps the next checkpoint on the same
    // location.
    bool markFailed = false;
    bool advance = true;
    // Compared later to learn whether the passes advanced the sequence; if they did not, it is
    // advanced by hand before the record is made.
    const uint64_t sequenceBefore = m_checkpointSequence;
    const uint32_t treeMode = mode & ~kRefs3CkptNotForTrees;

    uint64_t token = 0;
    CmsBPlusTable* head = BindAndQueueGlobalTablesForCheckpoint(ctx, &token, &status);
    // A null head with a good status means that no table was ready: both passes are skipped, and a
    // record can still be written.
    if (head == nullptr && status != api::kOk) {
        result = status;
        markFailed = true;
        advance = false;
        mode &= ~(kRefs3CkptWriteRecord | kRefs3CkptNotForTrees);
    }
    if (head != nullptr) {
        bool written = false;
        // Starts as true, so an update that fails before giving an answer counts as incomplete:
        // the record is dropped and the second pass does not run.
        bool moreNeeded = true;
        Result first =
            RunBoundTreeUpdate(ctx, head, previous, treeMode, &written, &moreNeeded, token);
        head->Release();
        head = nullptr;
        const bool firstFailed = first != api::kOk || (IsMetadataWriteFailed() && !closing);
        if (firstFailed) {
            if (moreNeeded) {
                mode &= ~(kRefs3CkptWriteRecord | kRefs3CkptNotForTrees);
            }
            result = first != api::kOk ? first : api::kNtDeviceDataError;
            markFailed = first != api::kOk;
            advance = false;
            // The update itself succeeded but a metadata write had failed. Closing is switched on
            // so that the volume is marked as failed at the end.
            if (first == api::kOk) {
                closing = true;
            }
        }
        Result committed = ctx->Commit();
        if (committed != api::kOk && result == api::kOk) {
            result = committed;
            markFailed = true;
            advance = false;
            mode &= ~kRefs3CkptWriteRecord;
        }
        if (!moreNeeded) {
            // The mode flag is set again beside the pass flag rather than relied on across the
            // commit. The pass flag is what makes RunBoundTreeUpdate take its second form.
            ctx->Flags |= kRefs3CtxCheckpointMode;
            ctx->Flags2 |= kRefs3Ctx2CheckpointPass;
            Result second = api::kOk;
            bool written2 = false;
            bool more2 = false;
            // Allocator state is persisted anew after the first pass, and the tables are bound
            // again because the reference to the first head has been given up. If persisting
            // fails, nothing is bound and the error is handled with those of the pass.
            second = PersistAllocatorState(ctx);
            CmsBPlusTable* again =
                second == api::kOk ? BindAndQueueGlobalTablesForCheckpoint(ctx, nullptr, &second)
                                   : nullptr;
            if (again != nullptr) {
                second = RunBoundTreeUpdate(ctx, again, previous, treeMode, &written2, &more2, 0);
                again->Release();
            }
            if (first != api::kOk || second != api::kOk || (IsMetadataWriteFailed() && !closing)) {
                // When both passes failed, the first error is reported, as the earlier one;
                // otherwise it is the error of the pass that failed. If neither did, what remains
                // is a failed metadata write.
                if (first != api::kOk && second != api::kOk) {
                    result = first;
                } else if (second != api::kOk) {
                    result = second;
                } else if (first != api::kOk) {
                    result = first;
                } else {
                    result = api::kNtDeviceDataError;
                }
                advance = false;
                if (second != api::kOk) {
                    markFailed = true;
                } else if (first == api::kOk) {
                    closing = true;
                }
                mode &= ~kRefs3CkptWriteRecord;
            }
            ctx->Flags2 &= ~kRefs3Ctx2CheckpointPass;
            committed = ctx->Commit();
            if (committed != api::kOk && result == api::kOk) {
                result = committed;
                markFailed = true;
                advance = false;
                mode &= ~kRefs3CkptWriteRecord;
            }
        }
    }

    // The tree pages reach the device before the record names them.
    if ((mode & kRefs3CkptWriteRecord) != 0) {
        status = FlushDeviceForCheckpoint();
        if (status != api::kOk) {
            result = status;
            markFailed = true;
            advance = false;
            mode &= ~kRefs3CkptWriteRecord;
        }
    }

    const uint32_t index = m_nextCheckpointIndex;
    SmsCheckpointLocation& location = m_checkpointLocations[index];
    const uint32_t recordBytes = NextRecordBytes();
    bool formatted = false;
    uint32_t flushId = 0;
    if ((mode & kRefs3CkptWriteRecord) != 0) {
        // Every record is newer than the last: a pass that did not run must
        // not leave two records of one sequence (the older would win).
        if (m_checkpointSequence == sequenceBefore) {
            ++m_checkpointSequence;
            m_treeUpdateCount = 0;
        }
        if (m_checkpointRecord == nullptr || recordBytes == 0 ||
            recordBytes > GetCheckpointRecordLength()) {
            status = REFS_ERROR(m_pLog, api::kNtInternalError, kSource);
        } else {
            status = FormatCheckpointRecord(m_checkpointRecord, restartData, restartLength);
            if (status == api::kOk) {
                status = SealCheckpointRecord(ctx, m_checkpointRecord, recordBytes,
                                              m_checkpointCluster[index]);
            }
        }
        if (status != api::kOk) {
            // A record that cannot be made is a record not written.
            result = status;
            markFailed = true;
            advance = false;
            mode &= ~kRefs3CkptWriteRecord;
        } else {
            formatted = true;
            // Picks a location made durable by an earlier checkpoint, since the record of this one
            // is not written yet. What that location held back is let go just below, so clusters
            // freed under one record stay out of use at least until the next checkpoint has
            // flushed its trees.
            flushId = NotifyCheckpointFlushStart();
        }
    }

    if (m_started) {
        if (flushId != 0) {
            // The maps are emptied in place: no spares to swap in.
            NotifyCheckpointFlushCompletion(ctx, flushId, false, nullptr, nullptr);
        }
        // Letting the held clusters go can itself run into a failed metadata write. The record is
        // then not written, although it has been formatted, and the branch below keeps the
        // previous context's holdings.
        if (IsMetadataWriteFailed() && !closing) {
            mode &= ~kRefs3CkptWriteRecord;
            markFailed = false;
            advance = false;
        }
    }

    if ((mode & kRefs3CkptWriteRecord) != 0 && formatted) {
        // Records are addressed by cluster: cluster 30 with a shift of 12 starts at byte 122880.
        uint64_t offset = m_checkpointCluster[index] << m_clusterShift;
        status = ReadWriteBytes(offset, recordBytes, m_checkpointRecord, RwCmdWrite);
        if (status == api::kOk) {
            status = FlushDeviceForCheckpoint();
        }
        const SmsLsn lsn =
            reinterpret_cast<const SmsCheckpointRecordHead*>(m_checkpointRecord)->OldestLsn;
        // Called for success and for failure alike. It either gives the held clusters to this
        // location or moves them to the other context.
        TransitionCheckpointState(previous, lsn, &location, status == api::kOk);
        if (status != api::kOk) {
            result = status;
            m_volumeOptions |= kRefs3OptionFailed;
        } else {
            result = api::kOk;
            if (advance) {
                // The two locations take turns, and the turn passes only after a written and
                // flushed record. A failed write is thus followed by another attempt at the same
                // place, and the other location's record is left alone.
                m_nextCheckpointIndex ^= 1;
            }
        }
        const Result committed = ctx->Commit();
        if (committed != api::kOk && result == api::kOk) {
            result = committed;
        }
    } else {
        // Nothing was made durable: what the previous context holds stays
        // held (its freed clusters are not handed out before a record names
        // them), and the location does not move.
        if (markFailed) {
            MarkLocationFailed(location);
        }
        // The clusters must not be lost with the context switch: the current context takes them
        // over and the next checkpoint sees them as its previous one.
        const Result moved = previous->MoveTo(*current);
        if (moved != api::kOk && result == api::kOk) {
            result = moved;
        }
        const Result committed = ctx->Commit();
        if (committed != api::kOk && result == api::kOk) {
            result = committed;
        }
    }

    if (closing) {
        m_volumeOptions |= kRefs3OptionFailed;
    }
    // Once a final checkpoint gets this far the volume counts as not started, whether or not the
    // record was written; vFlush and RefsFlushVolume then only flush the device.
    if ((mode & kRefs3CkptFinal) != 0) {
        m_started = false;
    }
    if ((mode & kRefs3CkptRecordContext) != 0) {
        m_lastCheckpointContext = current;
        if (recorded != nullptr) {
            *recorded = true;
        }
    }
    ++m_checkpointCount1;
    ++m_checkpointCount2;
    ++m_checkpointTotal;
    ctx->Flags &= ~kRefs3CtxCheckpointMode;
    ctx->Flags2 &= ~(kRefs3Ctx2CheckpointPass | kRefs3Ctx2CheckpointBinding);
    if (result != api::kOk) {
        return REFS_ERROR(m_pLog, result, kSource);
    }
    return api::kOk;
}

// Turns flush flags into one or two checkpoints. Bit 0x10 asks for the second, and the final and
// record-context bits are passed on only with that one. The out flag likewise comes from the
// second; with a single checkpoint it stays false.
Result CFileSystemRefs::vFlush(CmsTrCtx* ctx, uint32_t flags, const void* data, uint32_t length,
                               bool* outFlag) {
    if (outFlag != nullptr) {
        *outFlag = false;
    }
    if (!m_started) {
        // An engine image not started has no checkpoint to write: what
        // reached the device is made durable by flushing it.
        return FlushUnstarted(flags);
    }
    uint32_t base = flags & ~uint32_t{0x10 | kRefs3CkptFinal | kRefs3CkptRecordContext};
    if ((flags & kRefs3CkptReleasePins) != 0) {
        base |= kRefs3CkptPurgePins | kRefs3CkptVerbs;
    }
    // A final flush is announced to the first checkpoint by a different bit, since the final bit
    // itself would stop the volume before the second could run.
    const uint32_t first = base | ((flags & kRefs3CkptFinal) != 0 ? kRefs3CkptFromFlush : 0);
    ++m_flushCount;
    const Result status = Checkpoint(ctx, first, data, length, nullptr);
    // The second normally needs the first to have succeeded. A final flush goes on regardless, so
    // that the volume is still brought to its stopped state.
    if ((flags & 0x10) != 0 && (status == api::kOk || (flags & kRefs3CkptFinal) != 0)) {
        uint32_t second = base | (flags & kRefs3CkptFinal);
        if (flags >= kRefs3CkptRecordContext) {
            second |= kRefs3CkptRecordContext;
        }
        ++m_flushCount;
        return Checkpoint(ctx, second, data, length, outFlag);
    }
    return status;
}

// Bit 0x10 doubles the device flush here just as it doubles the checkpoint in vFlush; the second
// is skipped if the first fails.
Result CFileSystemRefs::FlushUnstarted(uint32_t flags) {
    ++m_flushCount;
    if (m_pDevice == nullptr || WritesSuppressed() || WritesForbidden()) {
        return api::kOk;
    }
    Result status = m_pDevice->Flush(0);
    if (status == api::kOk && (flags & 0x10) != 0) {
        ++m_flushCount;
        status = m_pDevice->Flush(0);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Writes the queued trees and then, if bits 0x2 or 0x8 ask for it, makes two checkpoints. Where
// writes are forbidden or the mount flag is set, bits 0x1 and 0x2 are dropped first, so flags of 3
// become 0 and no checkpoint follows. With bit 0x1 alone only the queued trees are written.
Result CFileSystemRefs::RefsFlushVolume(CmsTrCtx* ctx, uint32_t flags) {
    if (WritesForbidden() || (m_mountFlags & kMountNoCheckpointWrites) != 0) {
        flags &= ~kFlushWriteBits;
    }
    m_flushPending = false;
    if (!m_started) {
        return FlushUnstarted(flags);
    }
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    // Open file records come with the file system; their trees are queued
    // bound sets here.
    Result status = LazyWrite(ctx);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // Bit 0x2 contributes 1 to the checkpoint mode; bit 0x8 contributes 2 and also 0xC. Flags of 3
    // therefore give mode 1, flags of 8 give 0xE, and flags of 0xB give 0xF.
    const uint32_t u = ((flags & 0x2) != 0 ? 1u : 0u) + ((flags & 0x8) != 0 ? 2u : 0u);
    if ((flags & (0x2 | 0x8)) == 0) {
        return api::kOk;
    }
    const uint32_t ckptMode = u | ((flags & 0x8) != 0 ? 0xC : 0);
    ++m_flushCount;
    status = Checkpoint(ctx, ckptMode, nullptr, 0, nullptr);
    // The second checkpoint has a purpose: the clusters that the first one puts into its record
    // location are let go when a later one starts its flush.
    if (status == api::kOk) {
        status = Checkpoint(ctx, ckptMode, nullptr, 0, nullptr);
    }
    return status;
}

// Runs on the volume's own transaction context, which is opened before and released after the
// work. The release happens even when the flush failed, and its error is reported only if the
// flush had none. The argument is not used.
Result CFileSystemRefs::Flush(bool) {
    if (!m_started || m_trctx == nullptr) {
        return api::kOk;
    }
    m_trctx->ReuseTransaction();
    Result status = RefsFlushVolume(m_trctx, 3);
    const Result released = m_trctx->Release();
    if (status == api::kOk) {
        status = released;
    }
    return status;
}

// Makes one checkpoint when the caller only wants space freed, otherwise two. The record context
// is asked for only when both of its flags are set, and then only in the second. The out flag is
// false unless that checkpoint ran far enough to note its context.
Result CFileSystemRefs::RefsCheckpointVolume(CmsTrCtx* ctx, bool recordContext, bool freeSpace,
                                             bool secondOnly, bool* outFlag) {
    if (outFlag != nullptr) {
        *outFlag = false;
    }
    if (WritesForbidden()) {
        return api::kOk;
    }
    // Without a volume log there is no log room to wait for.
    Result status = Checkpoint(ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr);
    if (status == api::kOk && !freeSpace) {
        const uint32_t mode = recordContext && secondOnly
                                  ? (kRefs3CkptWriteRecord | kRefs3CkptRecordContext)
                                  : kRefs3CkptWriteRecord;
        status = Checkpoint(ctx, mode, nullptr, 0, recordContext ? outFlag : nullptr);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Updates the owner of the first set until the list is empty, relying on the update to take its
// set off. It returns success once the list is empty, even if an update failed; the status of the
// latest update is left in the last argument for the caller to judge.
Result CFileSystemRefs::DrainBoundSetList(CmsTrCtx* ctx, SmsBoundSetList& list, bool stopOnFailed,
                                          Result* last) {
    SmsBindable* previousSet = nullptr;
    uint32_t attempts = 0;
    while (!list.Empty()) {
        SmsBindable* set = list.First();
        if (set == previousSet) {
            // Counts repeated sightings of one set at the front. It is updated at the first,
            // second and third sighting, and the fourth brings the count to 3 and ends the walk
            // with the last error, or with a general one if the updates claimed success.
            if (++attempts >= kBoundSetAttempts) {
                // The update leaves the set queued: it would be taken again
                // without end.
                return *last != api::kOk ? *last : api::kNtUnsuccessful;
            }
        } else {
            // Kept for comparing addresses only; it is not followed, since the set may be gone by
            // the next round.
            previousSet = set;
            attempts = 0;
        }
        CmsBPlusTable* owner = set->m_owner;
        if (owner == nullptr) {
            list.Remove(set);
            continue;
        }
        const bool deleted = (owner->TableFlags() & kRefs3BtDeleted) != 0;
        if (deleted || Refs3RingKeptForCheckpoint(set)) {
            // A deleted table's pages went with it; a set that joined the
            // checkpoint's ring is written by the checkpoint, with its
            // entries: nothing to write here.
            CmsBPlusTable* held = Refs3TakeOffQueuedList(set);
            // The drained list need not be the volume's queue: checkpoint contexts and locations
            // have lists of their own, which the call above does not touch. The set must leave
            // this list too, or the loop would not move on.
            if (list.First() == set) {
                list.Remove(set);
            }
            if (held != nullptr) {
                held->Release();
            }
            continue;
        }
        // The extra reference keeps the owner alive through its update and the commit, either of
        // which may drop others.
        owner->AddRef();
        *last = owner->UpdateTree(ctx, nullptr, 1, nullptr, nullptr);
        const Result committed = ctx->Commit();
        owner->Release();
        if (*last == api::kOk) {
            *last = committed;
        }
        if (stopOnFailed && IsMetadataWriteFailed()) {
            return *last;
        }
    }
    return api::kOk;
}

// Writes the trees waiting on the volume's queue. The caller's transaction is committed first, so
// the call must not be made where that is unwelcome; with an empty queue or forbidden writes it
// returns before the commit. From the allocation on, each path runs through the same release,
// destructor and free.
Result CFileSystemRefs::LazyWrite(CmsTrCtx* ctx) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (WritesForbidden() || m_queuedBoundSets.Empty()) {
        return api::kOk;
    }
    // The caller's changes are part of what is written; the updates then
    // run in a context of their own, so that the trees the caller's
    // context holds (and binds a checkpoint's tables to) stay as they are.
    Result status = ctx->Commit();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    void* block = m_pMM->Malloc(sizeof(CmsTrCtx), api::kMallocZero);
    if (block == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    auto* own = ::new (block) CmsTrCtx(this, m_pMM, m_pLog);
    status = own->Init();
    if (status == api::kOk) {
        // Log replay has to look the same to the updates, so the two replay marks are copied over;
        // the other flags of the caller's context are not.
        own->Flags |= ctx->Flags & kRefs3CtxRedo;
        own->CoreFlags |= ctx->CoreFlags & kRefs3CoreReplayingLog;
        Result last = api::kOk;
        status = DrainBoundSetList(own, m_queuedBoundSets, false, &last);
    }
    (void)own->Release();
    own->~CmsTrCtx();
    m_pMM->Free(block);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Drains the lists of both contexts and then those of both record locations. It stops at the first
// list that cannot be drained or when a metadata write has failed; otherwise it returns the status
// of the latest update.
Result CFileSystemRefs::UpdateTreesBoundToCheckpoint(CmsTrCtx* ctx) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    SmsBoundSetList* lists[4] = {
        &m_checkpointContexts[0].BoundSets, &m_checkpointContexts[1].BoundSets,
        &m_checkpointLocations[0].State.BoundSets, &m_checkpointLocations[1].State.BoundSets};
    Result last = api::kOk;
    for (SmsBoundSetList* list : lists) {
        const Result status = DrainBoundSetList(ctx, *list, true, &last);
        if (status != api::kOk) {
            return status;
        }
        if (IsMetadataWriteFailed()) {
            return last;
        }
    }
    return last;
}

// Tries to gain room by a flush with flags 3, which makes two checkpoints, so clusters held back
// by the first can be let go in the second. If the free space reads the same as before, nothing
// was gained and the limit error is returned.
Result CFileSystemRefs::OnFullLog(CmsTrCtx* ctx) {
    const uint64_t before = FreeSpaceForLog();
    const Result status = RefsFlushVolume(ctx, 3);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (FreeSpaceForLog() == before) {
        return REFS_ERROR(m_pLog, api::kErrFormatLimit, kSource);
    }
    return api::kOk;
}

uint64_t CFileSystemRefs::FreeSpaceForLog() const {
    if (m_mediumAllocator == nullptr) {
        return 0;
    }
    const uint64_t free = m_mediumAllocator->GetFreeClusterCount();
    const SmsVolumeReservations& r = m_reservations;
    const uint64_t held = r.FirstHeld + r.SecondHeld + r.ByOperations + r.ObjectTable +
                          r.ParentChild + r.SparseWrite + r.Further + r.Container;
    // Held space can exceed the free count, and the subtraction is unsigned: with 100 free and 120
    // held the answer is 0, not a huge number.
    return free > held ? free - held : 0;
}

// Writes the record buffer as the last formatting left it, with the same sequence, to the next
// location. It must be sealed again because the page header names the cluster it is written to.
// The clusters held by contexts and locations are not touched. The turn passes to the other
// location only after the flush has succeeded.
Result CFileSystemRefs::RewriteCheckpointRecord(CmsTrCtx* ctx) {
    if (WritesForbidden()) {
        return api::kOk;
    }
    const uint32_t index = m_nextCheckpointIndex;
    const uint32_t recordBytes = NextRecordBytes();
    if (m_checkpointRecord == nullptr || recordBytes == 0 ||
        recordBytes > GetCheckpointRecordLength()) {
        return REFS_ERROR(m_pLog, api::kNtInternalError, kSource);
    }
    Result status =
        SealCheckpointRecord(ctx, m_checkpointRecord, recordBytes, m_checkpointCluster[index]);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    uint64_t offset = m_checkpointCluster[index] << m_clusterShift;
    status = ReadWriteBytes(offset, recordBytes, m_checkpointRecord, RwCmdWrite);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    status = FlushDeviceForCheckpoint();
    if (status != api::kOk) {
        return status;
    }
    m_nextCheckpointIndex ^= 1;
    return api::kOk;
}

// Fills the record buffer in the order header, reference offsets, table references, restart data,
// extra references. The buffer is not cleared first, so parts not written here keep their earlier
// content. The result is not complete until SealCheckpointRecord has added the page header and
// checksum.
Result CFileSystemRefs::FormatCheckpointRecord(uint8_t* record, const void* restartData,
                                               uint32_t length) {
    // What the next location holds, at most the buffer.
    uint32_t recordBytes = GetCheckpointRecordLength();
    if (NextRecordBytes() != 0 && NextRecordBytes() < recordBytes) {
        recordBytes = NextRecordBytes();
    }
    if (record == nullptr || recordBytes < kRefs3CheckpointReferenceOffsets ||
        (length != 0 && restartData == nullptr)) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    const uint32_t references = kRefs3GlobalTableSlots + m_extraReferenceCount;
    const uint32_t self = Refs3CheckpointSelfOffset(references);
    const uint64_t restartAt = Refs3CheckpointRestartOffset(references);
    const uint64_t extraAt = restartAt + Refs3Align8(length);
    // The restart length is tested on its own besides the sum, so a length whose rounding up to 8
    // wrapped round would still be refused.
    if (length > recordBytes || extraAt + uint64_t{m_extraReferenceBytes} > recordBytes ||
        (m_extraReferenceCount != 0 && m_extraReferences == nullptr)) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    auto* head = reinterpret_cast<SmsCheckpointRecordHead*>(record);
    PutLe64(record + 0x10, m_checkpointSequence);
    head->RestartClock = m_restartClock;
    head->OldestLsn = m_oldestLsn;
    head->ReferenceCount = references;
    head->MajorVersion = m_majorVersion;
    head->MinorVersion = m_minorVersion;
    head->SelfReferenceLength = kRefs3CheckpointReferenceLength;
    head->SelfReferenceOffset = self;
    uint8_t* offsets = record + kRefs3CheckpointReferenceOffsets;
    // The blob type of the self reference; the seal writes the real one.
    record[self + kRefs3SelfRecordBlobOffset + 2] = 2;
    for (uint32_t i = 0; i < kRefs3GlobalTableSlots; ++i) {
        const uint32_t at = Refs3CheckpointTableOffset(references, i);
        // The offset is written even for a missing table, since the reference kept from before
        // still lies at that place.
        PutLe32(offsets + 4 * i, at);
        CmsBPlusTable* table = m_globalTables.Tables[i];
        CmsCompositeBase* composite = table != nullptr ? table->GetComposite() : nullptr;
        const LcnWithChecksum* root = composite != nullptr ? composite->GetObjectRecord() : nullptr;
        if (root == nullptr) {
            continue;  // a missing table keeps what the record held
        }
        const uint32_t total = root->TotalLength();
        if (total > kRefs3CheckpointReferenceLength) {
            return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
        }
        // The slot is cleared before the copy, because a reference shorter than the one before it
        // would otherwise leave the old tail in the record.
        std::memset(record + at, 0, kRefs3CheckpointReferenceLength);
        std::memcpy(record + at, root, total);
    }
    if (length != 0) {
        std::memset(record + restartAt, 0, Refs3Align8(length));
        std::memcpy(record + restartAt, restartData, length);
        head->RestartDataOffset = uint32_t(restartAt);
        head->RestartDataLength = length;
    } else {
        head->RestartDataOffset = 0;
        head->RestartDataLength = 0;
    }
    // The extra references kept from mount, each whole at the next multiple
    // of 8.
    uint32_t from = 0;
    uint64_t to = extraAt;
    for (uint32_t i = 0; i < m_extraReferenceCount; ++i) {
        const uint8_t* source = m_extraReferences + from;
        // The fixed head must lie inside the kept bytes before its checksum length can be read;
        // the whole reference is tested after that. The size is computed in 64 bits, so a huge
        // stored length cannot wrap and slip past the second test.
        if (uint64_t{from} + kRefs3ReferenceHeadLength > m_extraReferenceBytes) {
            return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
        }
        const uint64_t size =
            kRefs3ReferenceHeadLength + GetLe32(source + kRefs3ReferenceChecksumLengthOffset);
        if (from + size > m_extraReferenceBytes || to + size > recordBytes) {
            return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
        }
        std::memcpy(record + to, source, size_t(size));
        PutLe32(offsets + 4 * (kRefs3GlobalTableSlots + i), uint32_t(to));
        // Source and target advance alike to a multiple of 8: a reference of 44 bytes at offset 0
        // puts the next one at 48.
        from = Refs3Align8(uint32_t(from + size));
        to = Refs3Align8(uint32_t(to + size));
    }
    return api::kOk;
}

// Writes the page header for the target cluster and then the checksum over the whole record. It
// has to be the last step before the write, as changing a byte afterwards would leave the checksum
// wrong. The self reference's offset and length are read from the record, so
// FormatCheckpointRecord must have run.
Result CFileSystemRefs::SealCheckpointRecord(CmsTrCtx* ctx, uint8_t* record, uint32_t length,
                                             uint64_t firstCluster) {
    if (record == nullptr || length < kRefs3CheckpointReferenceOffsets) {
        return REFS_ERROR(m_pLog, api::kNtInternalError, kSource);
    }
    const auto* head = reinterpret_cast<const SmsCheckpointRecordHead*>(record);
    LcnTuple tuple{};
    tuple.Lcn[0] = firstCluster;
    FormatPageHeader(reinterpret_cast<SmsPageHeader*>(record), tuple, kRefs3SignatureCheckpoint,
                     nullptr);
    const Result status = ComputeOrVerifySelfChecksumBlock(
        ctx, record, length, tuple, head->SelfReferenceOffset, head->SelfReferenceLength, false);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Decides who keeps the previous context's clusters after a record write. On success the location
// takes them and holds them until NotifyCheckpointFlushCompletion lets them go; on failure the
// other context gets everything and the location is marked as failed.
void CFileSystemRefs::TransitionCheckpointState(SmsCheckpointContext* context, SmsLsn lsn,
                                                SmsCheckpointLocation* location, bool success) {
    if (context == nullptr || location == nullptr) {
        return;
    }
    SmsCheckpointContext& other =
        &m_checkpointContexts[0] == context ? m_checkpointContexts[1] : m_checkpointContexts[0];
    if (success) {
        location->Lsn = lsn;
        location->Durable = 1;
        location->Failed = 0;
        // The location holds back what the context freed; bound sets still
        // listed go to the other context, so the next checkpoint sees them.
        if (location->State.FreedClusters != nullptr && context->FreedClusters != nullptr) {
            location->State.FreedClusters->Merge(context->FreedClusters);
        }
        if (location->State.ReleasedPages != nullptr && context->ReleasedPages != nullptr) {
            location->State.ReleasedPages->Merge(context->ReleasedPages);
        }
        location->State.FreedClusterTotal += context->FreedClusterTotal;
        context->FreedClusterTotal = 0;
        (void)context->BoundSets.MoveTo(other.BoundSets);
        return;
    }
    MarkLocationFailed(*location);
    (void)context->MoveTo(other);
}

// Enters the ready global tables and the extra checkpoint tables into one bound set and queues
// their updates. It returns the head with a reference that the caller must release. Null with a
// good status means that no table was ready; null with an error means a step failed. The binding
// flag is cleared on each way out once it has been set.
CmsBPlusTable* CFileSystemRefs::BindAndQueueGlobalTablesForCheckpoint(CmsTrCtx* ctx,
                                                                      uint64_t* token,
                                                                      Result* status) {
    if (token != nullptr) {
        *token = 0;
    }
    if (status != nullptr) {
        *status = api::kOk;
    }
    if (ctx == nullptr) {
        if (status != nullptr) {
            *status = api::kNtInvalidParameter;
        }
        return nullptr;
    }
    // Earlier changes are committed first, so the bound set formed below starts from a fresh
    // transaction.
    Result st = ctx->Commit();
    if (st != api::kOk) {
        if (status != nullptr) {
            *status = st;
        }
        return nullptr;
    }
    ctx->Flags2 |= kRefs3Ctx2CheckpointBinding;
    auto ready = [](CmsBPlusTable* table) {
        return table != nullptr && table->Master() != nullptr &&
               table->Master()->Bindable() != nullptr && table->CacheInfo() != nullptr;
    };
    if (token != nullptr && ready(m_globalTables.Tables[kRefs3SlotContainerAllocator])) {
        *token = kRefs3CheckpointToken;
    }
    // The order the tables join the bound set in.
    CmsBPlusTable* order[kCheckpointSlots + kRefs3GlobalTableSlots] = {};
    uint32_t count = 0;
    for (CmsTable* slot : m_checkpointTables) {
        auto* table = dynamic_cast<CmsBPlusTable*>(slot);
        if (table != nullptr) {
            order[count++] = table;
        }
    }
    // The array is sized by the slot count and must name each slot once. If a slot were added
    // without an entry here, the last element would be zero, slot 0 would be entered twice and the
    // new table not at all.
    static constexpr uint32_t kSlotOrder[kRefs3GlobalTableSlots] = {
        kRefs3SlotObjectTable,     kRefs3SlotObjectTable2,   kRefs3SlotParentChild,
        kRefs3SlotBlockRefcount,   kRefs3SlotSchemaTable,    kRefs3SlotSchemaTable2,
        kRefs3SlotMediumAllocator, kRefs3SlotContainerTable, kRefs3SlotContainerTable2,
        kRefs3SlotContainerIndex,  kRefs3SlotIntegrityState, kRefs3SlotContainerAllocator,
        kRefs3SlotSmallAllocator};
    for (uint32_t slot : kSlotOrder) {
        order[count++] = m_globalTables.Tables[slot];
    }
    uint32_t entered = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!ready(order[i])) {
            continue;
        }
        st = order[i]->EnterTree(ctx);
        if (st != api::kOk) {
            if (status != nullptr) {
                *status = st;
            }
            ctx->Flags2 &= ~kRefs3Ctx2CheckpointBinding;
            return nullptr;
        }
        ++entered;
    }
    CmsBPlusTable* head = entered != 0 ? ctx->EnteredTree : nullptr;
    // The head is referenced before the commit, which ends the transaction that leads to it.
    if (head != nullptr) {
        head->AddRef();
    }
    st = ctx->Commit();
    // Queueing waits until all tables have entered and the commit is done. The loop stops at the
    // first failure, after which the head's reference is given back.
    for (uint32_t i = 0; st == api::kOk && i < count; ++i) {
        if (ready(order[i])) {
            // Global tables are never queued on their own: forced, and
            // marked durable so their update writes them.
            st = order[i]->EnqueueTreeUpdate(ctx, kRefs3EnqueueForce | kRefs3EnqueueDurable);
        }
    }
    ctx->Flags2 &= ~kRefs3Ctx2CheckpointBinding;
    if (st != api::kOk) {
        if (head != nullptr) {
            head->Release();
        }
        if (status != nullptr) {
            *status = st;
        }
        return nullptr;
    }
    return head;
}

// Lets go of what a record location held back. Released pages are dropped after their cached reads
// are invalidated; freed clusters go to the trim queue or straight to the allocator. The spare
// maps are merely emptied. Without a medium and a global allocator the state is left as it is.
void CFileSystemRefs::EmptyRecentlyDeallocated(CmsTrCtx* ctx, SmsCheckpointState* state,
                                               CmsContainerRangeMap* spareReleased,
                                               CmsContainerRangeMap* spareFreed) {
    if (spareReleased != nullptr) {
        spareReleased->DeleteAll();
    }
    if (spareFreed != nullptr) {
        spareFreed->DeleteAll();
    }
    if (state == nullptr || (m_mediumAllocator == nullptr && m_globalAllocator == nullptr)) {
        return;
    }
    // Released pages: their cached reads go.
    if (state->ReleasedPages != nullptr) {
        if (m_readCache != nullptr) {
            (void)m_readCache->InvalidateCacheForRecentlyDeallocatedRangeMap(ctx,
                                                                             state->ReleasedPages);
        }
        state->ReleasedPages->DeleteAll();
    }
    // Freed clusters: through the trim queue when trim runs, else straight
    // back to the allocator.
    if (state->FreedClusters != nullptr) {
        CmsContainerRangeMap* queue = GetTrimQueue();
        SmsTrimState& trim = TrimState();
        if (queue == nullptr || trim.Stopped || IsMetadataWriteFailed() ||
            (m_volumeOptions & kRefs3OptionNoTrim) != 0) {
            ReleaseFreedClusters(ctx, state->FreedClusters);
            state->FreedClusters->DeleteAll();
        } else {
            queue->Merge(state->FreedClusters);
            trim.QueueCount += state->FreedClusterTotal;
        }
    }
    state->FreedClusterTotal = 0;
    CmsContainerRangeMap* queue = GetTrimQueue();
    // Posted at most once per call and not while a trim is running. The queue itself is tested, so
    // clusters left from an earlier call start a trim too.
    if (queue != nullptr && queue->HeadCount() != 0 && !TrimState().Running &&
        !TrimState().Stopped) {
        PostTrim(ctx);
    }
}

// Makes the clusters available again by taking them out of the allocator's filtered view. An error
// is logged but not returned, so the caller learns nothing of it.
void CFileSystemRefs::ReleaseFreedClusters(CmsTrCtx* ctx, CmsContainerRangeMap* freed) {
    if (m_globalAllocator == nullptr || freed == nullptr || freed->HeadCount() == 0) {
        return;
    }
    const Result status = m_globalAllocator->UnmaskRangesFromFilteredView(ctx, freed);
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, kSource);
    }
}

// Chooses a durable location without a pending flush and gives it a new id, which
// NotifyCheckpointFlushCompletion needs to find it again. Zero means that no location qualified,
// and the caller then skips the completion.
uint32_t CFileSystemRefs::NotifyCheckpointFlushStart() {
    SmsCheckpointLocation* chosen = nullptr;
    for (SmsCheckpointLocation& location : m_checkpointLocations) {
        if (location.Durable != 0 && location.FlushPending == 0) {
            chosen = &location;  // the second when both qualify
        }
    }
    if (chosen == nullptr) {
        return 0;
    }
    chosen->FlushPending = 1;
    chosen->FlushId = Refs3NextFlushId();
    return chosen->FlushId;
}

void CFileSystemRefs::NotifyCheckpointFlushCompletion(CmsTrCtx* ctx, uint32_t flushId, bool failed,
                                                      CmsContainerRangeMap* spareReleased,
                                                      CmsContainerRangeMap* spareFreed) {
    SmsCheckpointLocation* chosen = nullptr;
    for (SmsCheckpointLocation& location : m_checkpointLocations) {
        if (location.FlushPending != 0 && location.FlushId == flushId) {
            chosen = &location;
        }
    }
    if (chosen == nullptr) {
        return;
    }
    chosen->FlushPending = 0;
    chosen->FlushId = 0;
    // After a failed flush only the pending mark is gone. The location stays durable with its
    // clusters held, so a later flush can choose it again.
    if (failed || flushId == 0) {
        return;
    }
    EmptyRecentlyDeallocated(ctx, &chosen->State, spareReleased, spareFreed);
    // With its holdings gone the location is no longer a candidate; it becomes one again when
    // TransitionCheckpointState next records a success for it.
    chosen->Lsn = 0;
    chosen->Durable = 0;
}

Result CFileSystemRefs::AddTableToCheckpoint(CmsTable*) {
    return api::kNtNotSupported;
}

// The slot must be free, so replacing a table means removing the old one first. The slot keeps a
// reference, which RemoveTableFromCheckpoint gives back.
Result CFileSystemRefs::BindTableToCheckpoint(uint32_t slot, CmsTable* table) {
    if (slot >= kCheckpointSlots || table == nullptr || m_checkpointTables[slot] != nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    table->AddRef();
    m_checkpointTables[slot] = table;
    return api::kOk;
}

Result CFileSystemRefs::RemoveTableFromCheckpoint(CmsTable* table) {
    bool found = false;
    for (CmsTable*& slot : m_checkpointTables) {
        // All slots are searched: a table bound in two of them holds two references, and both are
        // released.
        if (table != nullptr && slot == table) {
            slot = nullptr;
            found = true;
            table->Release();
        }
    }
    return found ? api::kOk : api::kNtNotFoundList;
}

// ---- state ----

void SmsGlobalTableSlots::ReleaseAll() {
    for (CmsBPlusTable*& table : Tables) {
        if (table != nullptr) {
            table->Release();
            table = nullptr;
        }
    }
}

// Can be called again: a map that already exists is kept. If one of the two cannot be made, the
// other stays in place for Free or a further call.
Result SmsCheckpointState::Init(api::IBaseMemoryManager* mm, uint8_t containerShift) {
    BoundSets.MemoryManager = mm;
    if (FreedClusters == nullptr) {
        FreedClusters = CmsContainerRangeMap::Create(mm, containerShift, kSpareMapBuckets);
    }
    if (ReleasedPages == nullptr) {
        ReleasedPages = CmsContainerRangeMap::Create(mm, containerShift, kSpareMapBuckets);
    }
    return FreedClusters != nullptr && ReleasedPages != nullptr ? api::kOk : api::kErrNoMemory;
}

// The bound-set array is freed but the sets on it are not told. The pointers are nulled, so a
// second call does nothing and Init can start over.
void SmsCheckpointState::Free() {
    delete FreedClusters;
    FreedClusters = nullptr;
    delete ReleasedPages;
    ReleasedPages = nullptr;
    FreedClusterTotal = 0;
    BoundSets.Free();
}

// Sets up both contexts and both record locations with the same container size, as their maps are
// merged into one another. A cluster size that gives no container shift is refused before anything
// is made.
Result CFileSystemRefs::InitCheckpointState() {
    const uint8_t shift = ContainerShiftFor(m_clusterShift);
    if (shift == 0) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    m_queuedBoundSets.MemoryManager = m_pMM;
    for (SmsCheckpointContext& context : m_checkpointContexts) {
        if (context.Init(m_pMM, shift) != api::kOk) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
    }
    for (SmsCheckpointLocation& location : m_checkpointLocations) {
        if (location.State.Init(m_pMM, shift) != api::kOk) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
    }
    return api::kOk;
}

// Sets the state up on first use. An error from that is not passed on, so the context returned can
// have null maps.
SmsCheckpointContext* CFileSystemRefs::GetCurrentCheckpointContext() {
    if (m_checkpointContexts[m_currentContext].FreedClusters == nullptr) {
        (void)InitCheckpointState();
    }
    return &m_checkpointContexts[m_currentContext];
}

// The queued sets are taken off before their list is freed, because that walk reads the list and
// clears each set's mark. The pointer to the last context is dropped as well, since the context it
// names is now empty.
void CFileSystemRefs::ReleaseCheckpointState() {
    for (SmsCheckpointContext& context : m_checkpointContexts) {
        context.Free();
    }
    for (SmsCheckpointLocation& location : m_checkpointLocations) {
        location.State.Free();
        location.Lsn = 0;
        location.Durable = 0;
        location.FlushPending = 0;
        location.FlushId = 0;
    }
    Refs3ReleaseQueuedBoundSets(this);
    m_queuedBoundSets.Free();
    m_globalTables.ReleaseAll();
    m_lastCheckpointContext = nullptr;
}

// The new table is referenced before the old one is released, so setting the same table again
// cannot drop its last reference in between. A null table empties the slot.
Result CFileSystemRefs::SetGlobalTable(uint32_t slot, CmsBPlusTable* table) {
    if (slot >= kRefs3GlobalTableSlots) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (table != nullptr) {
        table->AddRef();
    }
    if (m_globalTables.Tables[slot] != nullptr) {
        m_globalTables.Tables[slot]->Release();
    }
    m_globalTables.Tables[slot] = table;
    return api::kOk;
}

}  // namespace VOZD
