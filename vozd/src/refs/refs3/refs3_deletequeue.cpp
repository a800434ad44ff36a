// Delete queues of the tree update and the triage of corrupt children.
#include "vozd/src/refs/refs3/refs3_deletequeue.h"

#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_internal.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_integrity.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_refcount.h"
#include "vozd/src/refs/refs3/refs3_region.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/refs3_treeupdate_internal.h"

namespace VOZD {

namespace {

// Collects cluster ranges released by transactions, holds them for a generation and gives them to
// the medium allocator, and separately deals with tree pages that turn out corrupt. A release
// enters the current queue of the owning table together with an undo record, so a roll-back can
// take it out again. A merge step moves the queues into the previous generation, which is filtered
// through the block reference counts and then freed, normally by a checkpoint. Tables that go away
// pass their queues to the volume, where the same freeing routine is used without an owner. Triage
// reports a corrupt child and, if repair was asked for, removes the entry leading to it.
constexpr const char* kSource = "fsrefs";
// Upper limit for the owner walk in DeleteQueueOwner, so that tables whose bound sets name each
// other in a ring end the walk with null instead of looping forever.
constexpr uint32_t kChainBound = 64;
// Entries a delete queue is sized for when made.
constexpr uint32_t kQueueEntries = 500;

// Leaves the queue in its initial state, so a second call finds a null map and does nothing
// harmful; the destructor relies on this when Destroy was already called by hand.
void DestroyQueue(SmsDeleteQueue& queue) {
    delete queue.Map;
    queue.Map = nullptr;
    queue.Total = 0;
}

// Moves `from` into `to` (maps merged, totals added; `from` ends empty).
void MoveQueue(SmsDeleteQueue& from, SmsDeleteQueue& to) {
    if (from.Map != nullptr) {
        if (to.Map == nullptr) {
            // With no target map the whole map changes owner by pointer and nothing is copied.
            // Clearing the source pointer is essential, since both queues would otherwise delete
            // the same map.
            to.Map = from.Map;
            from.Map = nullptr;
        } else {
            // Here `from` keeps its map object, which AddToDeleteQueue can fill again without
            // creating a new one.
            to.Map->Merge(from.Map);
        }
    }
    // Totals are added even when neither side has a map, because count-only releases exist only in
    // the total.
    to.Total += from.Total;
    from.Total = 0;
}

uint8_t ContainerShiftOf(CFileSystemRefs* volume) {
    CmsVolumeContainer* container = volume != nullptr ? volume->GetVolumeContainer() : nullptr;
    // A volume without a container falls back to a shift of 16, that is 65536 clusters per
    // container. The result is then capped at the largest shift the range map accepts before it is
    // narrowed to 8 bits.
    const uint32_t shift = container != nullptr ? container->GetContainerShift() : 16;
    return uint8_t(shift > CmsContainerRangeMap::kMaxContainerShift
                       ? CmsContainerRangeMap::kMaxContainerShift
                       : shift);
}

}  // namespace

// ---- queues ----

SmsDeleteQueues::~SmsDeleteQueues() {
    Destroy();
}

void SmsDeleteQueues::Destroy() {
    DestroyQueue(Current);
    DestroyQueue(Processed);
    DestroyQueue(PreviousCurrent);
    DestroyQueue(PreviousProcessed);
}

// The result may be null, either because no top table was found or because the walk used up its
// bound, so callers have to check it.
CmsBPlusTable* CmsBPlusTable::DeleteQueueOwner() {
    // The owner of the bound set the table's top table names; a set owned by
    // another table sends the walk on from there.
    CmsBPlusTable* table = this;
    for (uint32_t i = 0; i < kChainBound; ++i) {
        CmsBPlusTable* top = table->TopTable();
        SmsBindable* set = top != nullptr ? top->m_bindable : nullptr;
        // The walk ends at a table without a bound set, at a set without an owner, or at a top
        // table that owns its own set. In the remaining case the set belongs to another table and
        // the search continues from that one.
        if (set == nullptr || set->m_owner == nullptr || set->m_owner == top) {
            return top;
        }
        table = set->m_owner;
    }
    return nullptr;
}

// Queues a released range, or with countOnly just its length, on the owner table rather than on
// this one. The undo record is obtained before the queue changes, so running out of memory there
// leaves ranges and total as they were. With `skip` set the call succeeds before the arguments are
// even checked.
Result CmsBPlusTable::AddToDeleteQueue(CmsTrCtx* ctx, const RANGE& range, bool countOnly,
                                       bool skip) {
    if (skip) {
        return api::kOk;
    }
    api::IBaseLog* log = LogOfTable();
    CmsBPlusTable* owner = DeleteQueueOwner();
    if (ctx == nullptr || owner == nullptr || range.Length == 0) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    Refs3EnsureTreeUpdateUndoHandlers();
    SmsDeleteQueue& queue = owner->m_deleteQueues.Current;
    // Count-only releases never need a map, so one is created only for the first real range.
    if (!countOnly && queue.Map == nullptr) {
        queue.Map = CmsContainerRangeMap::Create(
            MemoryManager(), ContainerShiftOf(m_composite->GetVolume()), kQueueEntries);
        if (queue.Map == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
    }
    // The record is charged to `owner`, whose queue changes, not to `this`. What comes back may be
    // a marker instead of a real record; a marker must be neither freed nor filled in, hence the
    // IsRefs3UndoMarker tests below.
    SmsUndoRecord* undo =
        ctx->AllocateUndo(owner, kRefs3UndoDeleteQueue, sizeof(SmsDeleteQueueUndo), 0);
    if (undo == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    if (!countOnly) {
        const Result st =
            queue.Map->AddRange(ctx, range, nullptr, 0, 0, 0, false, nullptr, nullptr);
        if (st != api::kOk) {
            // The range did not go in, so the unused record is given back; leaving it would make a
            // roll-back try to remove a range that was never queued.
            if (!IsRefs3UndoMarker(undo)) {
                ctx->FreeUndoRecord(undo);
            }
            return REFS_ERROR(log, st, kSource);
        }
    }
    // The total grows only after the range is in the map. Releasing 8 clusters at 1000 adds 8
    // here, and rolling that back removes the range {1000, 8} and subtracts the same 8.
    queue.Total += range.Length;
    if (!IsRefs3UndoMarker(undo)) {
        // The payload keeps raw pointers to the map and to the total, so the queue must outlive
        // the undo record. A null map pointer is what tells the roll-back that this was a
        // count-only release.
        SmsDeleteQueueUndo payload{range.Start, range.Length, countOnly ? nullptr : queue.Map,
                                   &queue.Total};
        std::memcpy(undo->Data, &payload, sizeof(payload));
        ctx->FormatUndoRecord(undo, nullptr, nullptr);
    }
    return api::kOk;
}

void CmsBPlusTable::ProcessUndoDeleteQueue(CmsTrCtx*, const SmsDeleteQueueUndo& undo,
                                           bool committed) {
    // After a commit the range has to remain queued, since only then may its clusters be freed.
    if (committed) {
        return;
    }
    if (undo.Queue != nullptr) {
        undo.Queue->RemoveRange(RANGE{undo.RangeStart, undo.RangeLength});
    }
    // The subtraction stops at 0 because the total is unsigned: with 5 queued and 8 to take back,
    // a plain subtraction would wrap to a huge count.
    if (undo.QueuedCount != nullptr) {
        *undo.QueuedCount =
            *undo.QueuedCount > undo.RangeLength ? *undo.QueuedCount - undo.RangeLength : 0;
    }
}

Result Refs3AbortQueuedRelease(CmsTrCtx* ctx, SmsUndoRecord* record) {
    // The payload is copied out of raw record bytes, so a record too short to hold it is rejected
    // before the copy.
    if (record->DataLength < sizeof(SmsDeleteQueueUndo) || record->Data == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
    }
    SmsDeleteQueueUndo payload;
    std::memcpy(&payload, record->Data, sizeof(payload));
    // The aborted transaction still references these clusters: they must
    // leave the queue, or a checkpoint would free them.
    if (payload.Queue != nullptr &&
        payload.Queue->RemoveRange(RANGE{payload.RangeStart, payload.RangeLength}) == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kNtNotFound, kSource);
    }
    // The range is already out of the map. Clearing the pointer makes the shared undo routine
    // correct only the total and not remove the range a second time.
    payload.Queue = nullptr;
    CmsBPlusTable::ProcessUndoDeleteQueue(ctx, payload, false);
    return api::kOk;
}

// Ages both queues by one generation and leaves the current ones with a total of 0, ready for new
// releases. ProcessDeleteQueue frees only the previous generation, so ranges that have not passed
// through here are not freed yet.
Result CmsBPlusTable::MergeDeleteQueueIntoPreviousGeneration(CmsTrCtx*) {
    MoveQueue(m_deleteQueues.Current, m_deleteQueues.PreviousCurrent);
    MoveQueue(m_deleteQueues.Processed, m_deleteQueues.PreviousProcessed);
    return api::kOk;
}

namespace {

// Frees the previous generation of `queues`; a failure keeps what was not
// freed queued and, for an owner's queues, queues the owner again.
Result FreePreviousGeneration(CmsTrCtx* ctx, CFileSystemRefs* volume,
                              SmsCheckpointContext* checkpoint, SmsDeleteQueues& queues,
                              api::IBaseMemoryManager* mm, CmsBPlusTable* owner) {
    // Puts the owner table back in line for a tree update, so that a later pass finds the
    // remaining ranges. The volume's own queues pass a null owner and simply stay where they are.
    const auto requeue = [&] {
        if (owner != nullptr) {
            owner->EnqueueTreeUpdate(ctx, kRefs3EnqueueTolerateNoMemory);
        }
    };
    // A cluster other files still share only loses an owner: the block
    // reference counts take it out before anything is freed.
    CmsBlockRefcount* refcount = volume->GetBlockRefcount();
    SmsDeleteQueue& fresh = queues.PreviousCurrent;
    // The reference count pass runs only if there is a count table, the volume is not exempt from
    // it and there are ranges to look at. Otherwise the ranges go on to the freeing step
    // unfiltered.
    if (refcount != nullptr && refcount->Table() != nullptr && !volume->IsRefcountExempt() &&
        fresh.Map != nullptr && fresh.Map->TotalEntries() != 0) {
        if (queues.PreviousProcessed.Map == nullptr) {
            queues.PreviousProcessed.Map =
                CmsContainerRangeMap::Create(mm, fresh.Map->ContainerShift(), kQueueEntries);
            if (queues.PreviousProcessed.Map == nullptr) {
                return REFS_ERROR(volume->GetLog(), api::kErrNoMemory, kSource);
            }
        }
        // `left` starts as the full total and is handed by address to the pass; it is written back
        // on failure too, so the total goes with the ranges still waiting in the map.
        uint64_t left = fresh.Total;
        Result st =
            refcount->ProcessDeleteQueue(ctx, fresh.Map, queues.PreviousProcessed.Map, &left);
        // Committed even when the pass failed, to keep the part that was done. The pass's own
        // error takes precedence over a commit error.
        const Result committed = Refs3CommitContext(ctx);
        fresh.Total = left;
        if (st == api::kOk) {
            st = committed;
        }
        if (st != api::kOk) {
            // What is not through stays queued for the next checkpoint.
            if (st == api::kNtCorruptTable) {
                Refs3DestroyTriageContext(ctx);
            }
            requeue();
            return REFS_ERROR(volume->GetLog(), st, kSource);
        }
    }
    // Whatever the reference count pass left in the fresh queue joins the processed one, so a
    // single queue is freed below.
    MoveQueue(queues.PreviousCurrent, queues.PreviousProcessed);
    SmsDeleteQueue& queue = queues.PreviousProcessed;
    // A queue fed only by count-only releases has a total but no ranges; there is nothing to free,
    // and the total is dropped.
    if (queue.Map == nullptr || queue.Map->TotalEntries() == 0) {
        queue.Total = 0;
        return api::kOk;
    }
    // Freed through the medium allocator with the checkpoint context; the
    // context records what it freed, to be allocatable once it is durable.
    struct HandOver {
        SmsCheckpointContext* Checkpoint;
        CmsContainerRangeMap* Freed;
    } handOver{checkpoint, checkpoint != nullptr ? checkpoint->FreedClusters : nullptr};
    // The callback captures nothing and receives its state through the context pointer, which is
    // the local `handOver`. Without a checkpoint both of its members are null.
    const CmsContainerRangeMap::BucketCallback callback =
        [](CmsTrCtx* c, CmsContainerRangeMap* map, SmsContainerRangeMapListHead* head,
           SmsHashQuickIndex* position, void* context) -> Result {
        auto* h = static_cast<HandOver*>(context);
        return map->ProcessDeleteQueueEntry(c, head, position, h->Checkpoint, h->Freed);
    };
    const Result st = queue.Map->ForEachContainerBucket(ctx, nullptr, callback, &handOver);
    // What was freed left the queue; the rest waits for the next attempt.
    const Result committed = Refs3CommitContext(ctx);
    if (st != api::kOk) {
        if (st == api::kNtCorruptTable) {
            Refs3DestroyTriageContext(ctx);
        }
        requeue();
        return REFS_ERROR(volume->GetLog(), st, kSource);
    }
    // The global allocator counts what it frees for the checkpoint itself.
    CmsAllocatorBase* medium = volume->GetMediumAllocator();
    // Adding the total for a global allocator as well would count the same clusters twice.
    if (checkpoint != nullptr && medium != nullptr && !medium->IsGlobal()) {
        checkpoint->FreedClusterTotal += queue.Total;
    }
    // The emptied map object stays in the queue for the next generation.
    queue.Map->DeleteAll();
    queue.Total = 0;
    return committed;
}

// Tells whether freeing must be left out for now. Only the two low bits of the flags matter: 2 and
// 6 both skip, while 3 does not.
bool Skipped(CFileSystemRefs* volume, uint32_t updateFlags) {
    return volume->GetMediumAllocator() == nullptr || volume->IsMetadataWriteFailed() ||
           (updateFlags & 3) == 2;
}

}  // namespace

// Frees the previous generation of `owner`, which need not be this table. `force` permits a run
// without a checkpoint; the freed clusters are then not recorded in a checkpoint's map or total.
Result CmsBPlusTable::ProcessDeleteQueue(CmsTrCtx* ctx, CFileSystemRefs* volume,
                                         SmsCheckpointContext* checkpoint, CmsBPlusTable* owner,
                                         uint32_t updateFlags, bool force) {
    if (ctx == nullptr || volume == nullptr || owner == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (Skipped(volume, updateFlags)) {
        return api::kOk;
    }
    if (checkpoint == nullptr && !force) {
        // Outside a checkpoint the queues only wait for one.
        return api::kOk;
    }
    return FreePreviousGeneration(ctx, volume, checkpoint, owner->m_deleteQueues,
                                  owner->MemoryManager(), owner);
}

// Each generation keeps its place, so ranges still in a current queue are not taken for ones that
// have already waited.
void Refs3HandOnDeleteQueues(SmsDeleteQueues& from, SmsDeleteQueues& to) {
    MoveQueue(from.Current, to.Current);
    MoveQueue(from.Processed, to.Processed);
    MoveQueue(from.PreviousCurrent, to.PreviousCurrent);
    MoveQueue(from.PreviousProcessed, to.PreviousProcessed);
}

Result Refs3HandOnRangeMap(CmsContainerRangeMap* from, CFileSystemRefs* volume) {
    if (from == nullptr || volume == nullptr || from->TotalEntries() == 0) {
        return api::kOk;
    }
    // The runs go into the processed queue because they need no further reference count pass;
    // queueing them as current would send them through it again.
    SmsDeleteQueue& to = volume->HandedDeleteQueues().Processed;
    if (to.Map == nullptr) {
        to.Map = CmsContainerRangeMap::Create(volume->GetMemMgr(), ContainerShiftOf(volume),
                                              kQueueEntries);
        if (to.Map == nullptr) {
            return api::kErrNoMemory;
        }
    }
    struct Walk {
        SmsDeleteQueue* To;
        uint8_t Shift;
    } walk{&to, from->ContainerShift()};
    const CmsContainerRangeMap::BucketCallback callback =
        [](CmsTrCtx*, CmsContainerRangeMap*, SmsContainerRangeMapListHead* head, SmsHashQuickIndex*,
           void* context) -> Result {
        auto* w = static_cast<Walk*>(context);
        // The container number shifted by the source's shift gives its first cluster, and the
        // run's offset is then filled into the low bits.
        const uint64_t base = head->Container() << w->Shift;
        const uint64_t span = uint64_t{1} << w->To->Map->ContainerShift();
        for (SmsContainerRangeMapEntry* run = head->First; run != nullptr; run = run->Next) {
            // Runs marked done are left out, so they are neither queued again nor counted.
            if ((run->Flags & kCrmRunDone) != 0) {
                continue;
            }
            // The maps' containers may differ in size: a run is split where
            // the target's containers end.
            uint64_t start = base | run->Offset;
            uint64_t left = run->Length;
            while (left != 0) {
                // Clusters left up to the end of the target container. With containers of 16
                // clusters, a run of 10 at 12 has room for 4, giving {12, 4}; the next turn starts
                // at 16 and adds the remaining {16, 6}.
                const uint64_t room = span - (start & (span - 1));
                const uint64_t length = left < room ? left : room;
                const Result st =
                    w->To->Map->AddRange(nullptr, RANGE{start, length}, nullptr, 0, 0,
                                         run->Flags & kCrmRunDeallocate, false, nullptr, nullptr);
                if (st != api::kOk) {
                    return st;
                }
                // Counted piece by piece, so if a later piece fails the total still matches what
                // was added to the map.
                w->To->Total += length;
                start += length;
                left -= length;
            }
        }
        return api::kOk;
    };
    const Result st = from->ForEachContainerBucket(nullptr, nullptr, callback, &walk);
    from->DeleteAll();
    return st;
}

Result Refs3ProcessHandedDeleteQueues(CmsTrCtx* ctx, CFileSystemRefs* volume,
                                      SmsCheckpointContext* checkpoint, uint32_t updateFlags) {
    if (ctx == nullptr || volume == nullptr || checkpoint == nullptr) {
        return api::kNtInvalidParameter;
    }
    SmsDeleteQueues& queues = volume->HandedDeleteQueues();
    // Nothing is moved when freeing is skipped, so the handed queues wait unchanged for a later
    // call.
    if (queues.TotalClusters() == 0 || Skipped(volume, updateFlags)) {
        return api::kOk;
    }
    // Every transaction that queued these committed before its table went:
    // the whole queue is one generation old.
    MoveQueue(queues.Current, queues.PreviousCurrent);
    MoveQueue(queues.Processed, queues.PreviousProcessed);
    // With a null owner a failure does not enqueue a table; the unfreed ranges keep the volume's
    // total above zero and are picked up by the next call.
    return FreePreviousGeneration(ctx, volume, checkpoint, queues, volume->GetMemMgr(), nullptr);
}

// Writes out the filtered views of the integrity state and the global allocator, then optimizes
// their tables. Each step runs only if the earlier ones succeeded, and the first error is the one
// kept. A volume lacking one of the needed parts, or with writes suppressed, counts as success
// with nothing done.
Result CmsBPlusTable::PreprocessDeleteQueueForGlobalAllocators(CmsTrCtx* ctx, SmsCheckpointContext*,
                                                               uint32_t) {
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    CmsGlobalAllocator* global = volume != nullptr ? volume->GetGlobalAllocator() : nullptr;
    CmsVolumeContainer* container = volume != nullptr ? volume->GetVolumeContainer() : nullptr;
    CmsIntegrityState* integrity = container != nullptr ? container->GetIntegrityState() : nullptr;
    if (ctx == nullptr || global == nullptr || global->GetTable() == nullptr ||
        integrity == nullptr || volume->WritesSuppressed()) {
        return api::kOk;
    }
    Result st = api::kOk;
    if (integrity->View() != nullptr && integrity->Table() != nullptr) {
        st = integrity->PersistFilteredView(ctx);
        // The commit follows the step whatever its result; its own status matters only if the step
        // itself succeeded.
        const Result committed = Refs3CommitContext(ctx);
        if (st == api::kOk) {
            st = committed;
        }
    }
    if (st == api::kOk) {
        st = global->PersistFilteredView(ctx);
        const Result committed = Refs3CommitContext(ctx);
        if (st == api::kOk) {
            st = committed;
        }
    }
    auto* integrityTable = dynamic_cast<CmsBPlusTable*>(integrity->Table());
    if (st == api::kOk && integrity->View() != nullptr && integrityTable != nullptr &&
        integrity->UniformRegions() != nullptr && !integrity->UniformRegions()->IsEmpty()) {
        st = CmsRegionFactory::OptimizeHybridTable(ctx, integrityTable, integrity->View(), nullptr,
                                                   integrity->UniformRegions());
    }
    if (st == api::kOk) {
        st = global->OptimizeAllocatorTable(ctx);
    }
    const Result committed = Refs3CommitContext(ctx);
    if (st == api::kOk) {
        st = committed;
    }
    // Once the volume is marked as having failed a metadata write, an error from these steps is
    // not reported again and the call returns success.
    if (st != api::kOk && !volume->IsMetadataWriteFailed()) {
        return REFS_ERROR(volume->GetLog(), st, kSource);
    }
    return api::kOk;
}

// ---- triage ----

SmsTriageContextNonOpaque* SmsTriageContextNonOpaque::Create(api::IBaseMemoryManager* mm) {
    // Raw memory from the manager is turned into an object by placement new, so it must be
    // released through Destroy and not by a plain delete.
    void* memory = mm != nullptr ? mm->Malloc(sizeof(SmsTriageContextNonOpaque), 0u) : nullptr;
    if (memory == nullptr) {
        return nullptr;
    }
    auto* context = ::new (memory) SmsTriageContextNonOpaque();
    context->MemoryManager = mm;
    return context;
}

void SmsTriageContextNonOpaque::Destroy(SmsTriageContextNonOpaque* context) {
    if (context == nullptr) {
        return;
    }
    // The manager is read out first, because the field holding it is gone once the destructor has
    // run.
    api::IBaseMemoryManager* mm = context->MemoryManager;
    context->~SmsTriageContextNonOpaque();
    if (mm != nullptr) {
        mm->Free(context);
    }
}

void Refs3DestroyTriageContext(CmsTrCtx* ctx) {
    if (ctx != nullptr && ctx->Triage != nullptr) {
        SmsTriageContextNonOpaque::Destroy(ctx->Triage);
        // Clearing the pointer makes a repeated call do nothing and lets a later lookup leave a
        // fresh context.
        ctx->Triage = nullptr;
    }
}

// Reports the damage first, whether or not a repair follows. The repair needs a usable key and
// level: it deletes the entry pointing to the corrupt page, marks the table corrupt and sets the
// context's state to resolved.
Result CmsBPlusTable::TriageCorruptChild(CmsTrCtx* ctx, SmsTriageContextNonOpaque* triage) {
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    api::IBaseLog* log = LogOfTable();
    if (ctx == nullptr || triage == nullptr || volume == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    SmsBigIdentifier id{};
    CmsBPlusTable* top = TopTable();
    SmsBindable* set = top != nullptr ? top->m_bindable : nullptr;
    if (set != nullptr && set->m_hasIdentifier) {
        id = SmsBigIdentifier{set->m_identifierLo, set->m_identifierHi};
    }
    volume->NotifyUnrecoverableMetadata(api::kNtCorruptTable, triage->Location,
                                        set != nullptr && set->m_hasIdentifier ? &id : nullptr);
    if ((triage->Flags & kRefs3TriageRepair) == 0) {
        // Without a repair nothing is dropped: the table keeps the entry and
        // every read of that child keeps failing.
        return api::kNtCorruptTable;
    }
    // The key must have between 1 and 64 bytes; a longer one does not fit the context's buffer and
    // could not find the right entry.
    const bool keyed = (triage->Flags & kRefs3TriageNoKey) == 0 && triage->KeyLength != 0 &&
                       triage->KeyLength <= sizeof(triage->Key);
    if (!keyed || triage->HasLevel == 0 || triage->Level >= kRefs3MaxTreeLevel) {
        return REFS_ERROR(log, api::kNtCorruptTable, kSource);
    }
    CmsKey key{triage->KeyLength, triage->Key};
    // The entry that leads to the corrupt page sits one level above it.
    Result st = DeleteFromIndexInternal(ctx, &key, 0, int32_t(triage->Level) + 1);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    SetTableFlags(kRefs3BtCorrupt);
    UpdateGeometryGeneration();
    triage->State |= kRefs3TriageResolved;
    // A fatal triage still returns the corruption status after a successful removal, so the caller
    // fails although the table was repaired.
    return (triage->Flags & kRefs3TriageFatal) != 0 ? api::kNtCorruptTable : api::kOk;
}

// Works out the clusters covered by the given bounds, running from the end of the lower row to the
// end of the upper row. Lower {100, 20} and Upper {200, 50} give a start of 120 and an end of 250,
// so the range is {120, 130}. On a corrupt bound the range stays {0, 0}.
Result CmsBPlusTable::GetTriagedRange(CmsTrCtx*, const SmsTriageContextNonOpaque* triage,
                                      RANGE* range) const {
    if (triage == nullptr || range == nullptr) {
        return api::kNtInvalidParameter;
    }
    *range = RANGE{0, 0};
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    // Without a volume the end is 0, so only an empty range can pass the checks below.
    const uint64_t volumeEnd = volume != nullptr ? volume->GetClusterCount() : 0;
    uint64_t start = 0;
    if ((triage->Flags & kRefs3TriageLowerBoundOpen) == 0) {
        // The test is arranged so that it cannot overflow itself: start plus length would exceed
        // 64 bits exactly when start is above the maximum minus length.
        if (!triage->Lower.Present || triage->Lower.Start > ~uint64_t{0} - triage->Lower.Length) {
            return api::kNtCorruptTable;
        }
        start = triage->Lower.Start + triage->Lower.Length;
    }
    // A missing upper bound means the range reaches to the end of the volume.
    uint64_t end = volumeEnd;
    if (triage->Upper.Present) {
        if (triage->Upper.Start > ~uint64_t{0} - triage->Upper.Length) {
            return api::kNtCorruptTable;
        }
        end = triage->Upper.Start + triage->Upper.Length;
    }
    if (end < start || end > volumeEnd) {
        return api::kNtCorruptTable;
    }
    *range = RANGE{start, end - start};
    return api::kOk;
}

// ---- the volume's report ----

void CFileSystemRefs::NotifyUnrecoverableMetadata(Result status, uint64_t location,
                                                  const SmsBigIdentifier* objectId) {
    // The count and the volume flag are updated even without a log, so the damage is remembered
    // when no message can be written. A missing object identifier is logged as 0:0.
    ++m_unrecoverableMetadata;
    SetVolumeFlags(kRefs3VolumeNeedsCheck);
    if (m_pLog != nullptr) {
        m_pLog->Error(int32_t(status), kSource, __LINE__,
                      "unrecoverable metadata at cluster %llu of object %llx:%llx",
                      static_cast<unsigned long long>(location),
                      static_cast<unsigned long long>(objectId != nullptr ? objectId->High : 0),
                      static_cast<unsigned long long>(objectId != nullptr ? objectId->Low : 0));
    }
}

}  // namespace VOZD
