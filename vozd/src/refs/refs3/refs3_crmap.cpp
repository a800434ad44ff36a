/*
 * Keeps runs of clusters grouped by container and, for delete queues, frees the real clusters
 * behind them. A hash keyed by container holds one list head per container, and each head owns a
 * singly linked list of runs that store only an offset and length inside the container. AddRange
 * checks and builds a run, lookups and enumeration read the lists, and Merge and MoveBucket hand
 * whole lists from one map to another. ProcessDeleteQueueEntry translates a head's runs through
 * the volume container table and passes the results to the allocator. Finished runs are first
 * marked done and skipped, then unlinked later, so RunCount and m_totalEntries count them until
 * that happens. Init must succeed before a map holds anything, and the methods take no lock of
 * their own.
 */
#include "vozd/src/refs/refs3/refs3_crmap.h"

#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// The ranges are half-open: start 10 with length 5 covers 10 to 14, so it meets a range starting
// at 14 but not one starting at 15.
bool Overlaps(uint64_t aStart, uint64_t aLength, uint64_t bStart, uint64_t bLength) {
    return aStart < bStart + bLength && bStart < aStart + aLength;
}

}  // namespace

CmsContainerRangeMap* CmsContainerRangeMap::Create(api::IBaseMemoryManager* mm,
                                                   uint8_t containerShift,
                                                   uint32_t expectedEntries) {
    auto* map = new (mm) CmsContainerRangeMap(mm);
    if (map == nullptr)
        return nullptr;
    // Init stores the hash in the map only when it is ready and deletes it itself on failure, so
    // deleting the map here cannot free it a second time.
    if (map->Init(containerShift, expectedEntries) != 0) {
        delete map;
        return nullptr;
    }
    return map;
}

CmsContainerRangeMap::~CmsContainerRangeMap() {
    // The heads and runs go first, because they are found only through the hash.
    if (m_hash != nullptr) {
        DeleteAll();
        delete m_hash;
    }
}

// A second call on a ready map returns 0 and keeps the first shift and the contents, whatever
// arguments it is given.
Result CmsContainerRangeMap::Init(uint8_t containerShift, uint32_t expectedEntries) {
    if (m_hash != nullptr)
        return 0;
    if (containerShift > kMaxContainerShift)
        return api::kNtInvalidParameter;
    auto* hash = new (m_pMM) CHashTable(m_pMM);
    if (hash == nullptr)
        return api::kErrNoMemory;
    const Result status = hash->Init(expectedEntries);
    if (status != 0) {
        delete hash;
        return status;
    }
    m_hash = hash;
    m_containerShift = containerShift;
    // The mask picks the offset inside a container: shift 14 gives 16383, so cluster 16390 lies at
    // offset 6 of the container based at 16384.
    m_offsetMask = (uint32_t{1} << containerShift) - 1;
    m_totalEntries = 0;
    return 0;
}

// Frees the runs and then the head itself. The head must already be out of the hash, or be on its
// way out through DeleteAll.
void CmsContainerRangeMap::FreeHead(SmsContainerRangeMapListHead* head) {
    if (head == nullptr)
        return;
    for (SmsContainerRangeMapEntry* run = head->First; run != nullptr;) {
        // The link is read before the block that holds it is freed.
        SmsContainerRangeMapEntry* next = run->Next;
        m_pMM->Free(run);
        run = next;
    }
    m_pMM->Free(head);
}

// Callback for the hash's DeleteAll. The cast from hash link to list head, used throughout,
// requires the link to stay the first member of the head.
void CmsContainerRangeMap::OnFreeHead(SmsHashEntry* head, void* map) {
    static_cast<CmsContainerRangeMap*>(map)->FreeHead(
        reinterpret_cast<SmsContainerRangeMapListHead*>(head));
}

void CmsContainerRangeMap::DeleteAll() {
    if (m_hash != nullptr)
        m_hash->DeleteAll(&CmsContainerRangeMap::OnFreeHead, this);
    m_totalEntries = 0;
}

// One block holds the run and, right behind it, dataLength bytes for its checksums, so a single
// Free releases both.
SmsContainerRangeMapEntry* CmsContainerRangeMap::NewRun(uint32_t dataLength) {
    const size_t bytes = sizeof(SmsContainerRangeMapEntry) + dataLength;
    void* block = m_pMM->Malloc(bytes, api::kMallocZero);
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, bytes);
    return static_cast<SmsContainerRangeMapEntry*>(block);
}

// Queues one run of a single container, with an optional copy of its checksums. No search is made
// for an existing run, so adding the same range twice gives two runs. On any failure the new run
// is freed here and nothing is linked.
Result CmsContainerRangeMap::AddRange(CmsTrCtx* ctx, const RANGE& range, const void* data,
                                      uint32_t dataLength, uint32_t dataKind, uint32_t flags,
                                      bool countBudget, uint32_t* entryBudget,
                                      uint32_t* headBudget) {
    if (m_hash == nullptr)
        return api::kNtInvalidParameter;
    // The run keeps its offset and length in 16 bits each and lies in one
    // container: anything else would queue fewer clusters than were freed.
    const uint64_t offset = range.Start & m_offsetMask;
    // With 16384 clusters per container, offset 16000 and length 384 just fits, while length 385
    // is refused. A caller with a longer range has to split it at the container boundary.
    if (range.Length == 0 || range.Length > 0xFFFF ||
        offset + range.Length > uint64_t{m_offsetMask} + 1)
        return api::kNtInvalidParameter;
    const SmsChecksumFamily* family = nullptr;
    uint32_t bytes = 0;
    if (data != nullptr) {
        // The data area must hold the entries of every cluster of the run.
        // Kind 0 names the volume's own stream family.
        CFileSystemRefs* volume = ctx != nullptr ? ctx->Volume : nullptr;
        if (volume == nullptr)
            return api::kNtInvalidParameter;
        family = dataKind != 0 ? StreamChecksumFamilyOf(dataKind) : volume->GetStreamChecksumRow();
        if (family == nullptr && dataKind == 0)
            family = StreamChecksumFamilyOf(volume->GetStreamChecksumKind());
        if (family == nullptr || family->CopyChecksum == nullptr)
            return api::kNtInvalidParameter;
        const uint8_t shift = volume->GetClusterShift();
        // The length is at most 0xFFFF, so even with 64 KiB clusters (shift 16) the byte count is
        // at most 0xFFFF0000 and fits in 32 bits.
        bytes = static_cast<uint32_t>(range.Length << shift);
        if (family->CalculateBytesForChecksumsLcns == nullptr ||
            family->CalculateBytesForChecksumsLcns(volume, static_cast<uint32_t>(range.Length),
                                                   shift) > dataLength)
            return api::kNtInvalidParameter;
    }
    // One entry is taken from the budget before the allocation and is not given back if a later
    // step fails. The caller provides a budget that covers the call.
    if (countBudget && entryBudget != nullptr)
        --*entryBudget;
    SmsContainerRangeMapEntry* run = NewRun(data != nullptr ? dataLength : 0);
    if (run == nullptr)
        return api::kErrNoMemory;
    run->Offset = static_cast<uint16_t>(offset);
    run->Length = static_cast<uint16_t>(range.Length);
    // Only the deallocate bit is carried over from the caller's flags; the data bit is set below,
    // from the presence of data.
    run->Flags = (flags & kCrmAddDeallocate) != 0 ? kCrmRunDeallocate : 0;
    if (data != nullptr) {
        run->Flags |= kCrmRunHasData;
        const Result status = family->CopyChecksum(ctx->Volume, 0, data, bytes, 0, run->Data());
        if (status != 0) {
            m_pMM->Free(run);
            return status;
        }
    }
    const Result status =
        AddToContainerList(ContainerOf(range.Start), run, countBudget, headBudget);
    // AddToContainerList fails only before it links the run, so the run still belongs to this
    // method and can be freed.
    if (status != 0)
        m_pMM->Free(run);
    return status;
}

// Puts the run at the front of its container's list, making the head when the container has none.
// The list takes ownership of the run on success only.
Result CmsContainerRangeMap::AddToContainerList(uint64_t container, SmsContainerRangeMapEntry* run,
                                                bool countBudget, uint32_t* headBudget) {
    if (m_hash == nullptr || run == nullptr)
        return api::kNtInvalidParameter;
    auto* head = reinterpret_cast<SmsContainerRangeMapListHead*>(m_hash->Find(container));
    if (head == nullptr) {
        // The head budget is charged only when a new head is needed; further runs of the same
        // container cost none.
        if (countBudget && headBudget != nullptr)
            --*headBudget;
        head = static_cast<SmsContainerRangeMapListHead*>(
            m_pMM->Malloc(sizeof(SmsContainerRangeMapListHead), api::kMallocZero));
        if (head == nullptr)
            return api::kErrNoMemory;
        std::memset(head, 0, sizeof(*head));
        head->Link.Key = container;
        if (!m_hash->Add(&head->Link)) {
            m_pMM->Free(head);
            return api::kErrInvalid;
        }
    }
    InterlockedPushListEntry(head, run);
    // The push links the run to the old first entry but does not store it as the new one. Without
    // this assignment the run would be counted but unreachable.
    head->First = run;
    return 0;
}

// Does all of a push except setting First, which the caller does next. The updates are ordinary
// reads and writes, not atomic ones, so concurrent callers must be serialised outside. Last
// changes only for an empty list, since new runs go to the front.
void CmsContainerRangeMap::InterlockedPushListEntry(SmsContainerRangeMapListHead* head,
                                                    SmsContainerRangeMapEntry* run) {
    run->Next = head->First;
    if (head->First == nullptr)
        head->Last = run;
    if ((run->Flags & kCrmRunHasData) != 0)
        head->Flags |= kCrmHeadHasData;
    ++head->RunCount;
    ++m_totalEntries;
}

// Links a ready chain from first to last in front of the runs of the source's container; source
// supplies only the key and the data flag. The count must match the chain, as it is added
// unchecked to both totals.
void CmsContainerRangeMap::AddEntries(const SmsContainerRangeMapListHead* source,
                                      SmsContainerRangeMapEntry* first,
                                      SmsContainerRangeMapEntry* last, uint32_t count,
                                      SmsContainerRangeMapListHead** spare) {
    if (m_hash == nullptr || source == nullptr || first == nullptr || last == nullptr)
        return;
    auto* head = reinterpret_cast<SmsContainerRangeMapListHead*>(m_hash->Find(source->Link.Key));
    if (head == nullptr) {
        // With neither a head nor a spare the chain is left unlinked and stays with the caller. A
        // spare must arrive zeroed, because its First and RunCount are used as they stand; once it
        // is in the hash, the caller's pointer is cleared to show that it was used.
        if (spare == nullptr || *spare == nullptr)
            return;
        head = *spare;
        head->Link.Key = source->Link.Key;
        if (!m_hash->Add(&head->Link))
            return;
        *spare = nullptr;
    }
    head->Flags |= source->Flags & kCrmHeadHasData;
    last->Next = head->First;
    if (head->First == nullptr)
        head->Last = last;
    head->First = first;
    head->RunCount += count;
    m_totalEntries += count;
}

// A plain lookup that takes no reference, despite its name: the head is good only until something
// removes it from the map. Null means that the container has no head.
SmsContainerRangeMapListHead* CmsContainerRangeMap::PinInIndex(uint64_t cluster) const {
    if (m_hash == nullptr)
        return nullptr;
    return reinterpret_cast<SmsContainerRangeMapListHead*>(m_hash->Find(ContainerOf(cluster)));
}

// Looks only in the container of the range's start, so the range should not run into the next one.
// A partial overlap is enough, and runs marked done do not count.
bool CmsContainerRangeMap::IsRangeMapped(const RANGE& range) const {
    const SmsContainerRangeMapListHead* head = PinInIndex(range.Start);
    if (head == nullptr)
        return false;
    const uint64_t offset = range.Start & m_offsetMask;
    for (const SmsContainerRangeMapEntry* run = head->First; run != nullptr; run = run->Next) {
        if ((run->Flags & kCrmRunDone) == 0 &&
            Overlaps(run->Offset, run->Length, offset, range.Length))
            return true;
    }
    return false;
}

// Needs an exact match: with offset 100 and length 8 queued, asking for length 4 at 100 finds
// nothing. The run is only marked done; it stays linked and owned by the list, so the caller must
// not free it, and the counts do not change.
SmsContainerRangeMapEntry* CmsContainerRangeMap::RemoveRange(const RANGE& range) {
    SmsContainerRangeMapListHead* head = PinInIndex(range.Start);
    if (head == nullptr)
        return nullptr;
    const uint64_t offset = range.Start & m_offsetMask;
    for (SmsContainerRangeMapEntry* run = head->First; run != nullptr; run = run->Next) {
        if ((run->Flags & kCrmRunDone) == 0 && run->Offset == offset &&
            run->Length == range.Length) {
            run->Flags |= kCrmRunDone;
            return run;
        }
    }
    return nullptr;
}

// Gives one overlapping run per call, cut to the range, and returns false when the range is used
// up. Range and cursor carry the position between calls, so the caller passes both back unchanged
// and keeps the cursor's run alive. Within a container the order is that of the list, not of the
// cluster numbers.
bool CmsContainerRangeMap::EnumerateAllMappedRanges(RANGE* range, RANGE* out,
                                                    SmsContainerRangeMapCursor* cursor) {
    if (m_hash == nullptr || range == nullptr || out == nullptr || cursor == nullptr)
        return false;
    while (range->Length != 0) {
        const uint64_t container = ContainerOf(range->Start);
        SmsContainerRangeMapEntry* run = nullptr;
        // The walk resumes behind the last run given out, but only in the same container;
        // otherwise it starts from the head of the container that holds the range's start.
        if (cursor->Head != nullptr && cursor->Run != nullptr &&
            cursor->Head->Link.Key == container) {
            run = cursor->Run->Next;
        } else {
            cursor->Head = PinInIndex(range->Start);
            run = cursor->Head != nullptr ? cursor->Head->First : nullptr;
        }
        const uint64_t base = container << m_containerShift;
        const uint64_t end = range->Start + range->Length;
        for (; run != nullptr; run = run->Next) {
            if ((run->Flags & kCrmRunDone) != 0)
                continue;
            // The base has zeros in all offset bits, so the or acts as an addition.
            const uint64_t start = base | run->Offset;
            if (!Overlaps(start, run->Length, range->Start, range->Length))
                continue;
            const uint64_t clipStart = start > range->Start ? start : range->Start;
            const uint64_t runEnd = start + run->Length;
            const uint64_t clipEnd = runEnd < end ? runEnd : end;
            *out = {clipStart, clipEnd - clipStart};
            // The range itself is not advanced on a hit, since a later run in the list may cover
            // lower clusters or the same ones.
            cursor->Run = run;
            return true;
        }
        // Nothing more in this container: on to the next one.
        const uint64_t next = base + uint64_t{m_offsetMask} + 1;
        cursor->Head = nullptr;
        cursor->Run = nullptr;
        // With 16384 clusters per container, the range 16380 with length 10 ends at 16390 and
        // becomes 16384 with length 6. The second test catches a next start that wrapped past 64
        // bits; either case empties the range and ends the loop.
        if (next >= end || next <= range->Start) {
            *range = {end, 0};
        } else {
            *range = {next, end - next};
        }
    }
    return false;
}

void CmsContainerRangeMap::ForAllMappedValuesRunAction(CmsTrCtx*, uint32_t) {
    if (m_hash == nullptr)
        return;
    SmsHashQuickIndex at{};
    for (SmsHashEntry* e = m_hash->Next(&at); e != nullptr; e = m_hash->Next(&at)) {
        auto* head = reinterpret_cast<SmsContainerRangeMapListHead*>(e);
        for (SmsContainerRangeMapEntry* run = head->First; run != nullptr; run = run->Next) {
        }
    }
}

// Moves all runs of source in front of those of target and frees the source head. The source must
// already be out of its hash, and the caller adjusts m_totalEntries. Last makes the join a single
// step, without a walk along the list.
void CmsContainerRangeMap::SpliceInto(SmsContainerRangeMapListHead* target,
                                      SmsContainerRangeMapListHead* source) {
    if (source->First != nullptr) {
        source->Last->Next = target->First;
        if (target->First == nullptr)
            target->Last = source->Last;
        target->First = source->First;
    }
    target->Flags |= source->Flags & kCrmHeadHasData;
    target->RunCount += source->RunCount;
    source->First = source->Last = nullptr;
    source->RunCount = 0;
    m_pMM->Free(source);
}

// Empties other into this map. The heads move under their old keys and the runs keep their
// offsets, so both maps need the same container shift. A null map or the map itself is ignored.
void CmsContainerRangeMap::Merge(CmsContainerRangeMap* other) {
    if (other == nullptr || other == this || other->m_hash == nullptr || m_hash == nullptr)
        return;
    SmsHashQuickIndex at{};
    for (SmsHashEntry* e = other->m_hash->Next(&at); e != nullptr; e = other->m_hash->Next(&at)) {
        // The walk's position goes along with the delete so that the loop can continue after its
        // current entry is taken out.
        other->m_hash->Delete(e->Key, &at);
        auto* head = reinterpret_cast<SmsContainerRangeMapListHead*>(e);
        // The count is read first because SpliceInto clears and frees this head.
        const uint32_t count = head->RunCount;
        auto* mine = reinterpret_cast<SmsContainerRangeMapListHead*>(m_hash->Find(e->Key));
        if (mine == nullptr) {
            m_hash->Add(&head->Link);
        } else {
            // The runs are in other's memory manager's blocks; maps that are
            // merged share their manager.
            SpliceInto(mine, head);
        }
        m_totalEntries += count;
    }
    other->m_totalEntries = 0;
}

// Takes a whole list out of source and files it under the container of cluster. The runs keep
// their offsets: with shift 14, a run at cluster 49157 (offset 5) moved to the container at 114688
// then stands for cluster 114693.
void CmsContainerRangeMap::MoveBucket(uint64_t cluster, CmsContainerRangeMap* source,
                                      SmsContainerRangeMapListHead** head,
                                      SmsHashQuickIndex* position) {
    if (source == nullptr || head == nullptr || *head == nullptr || m_hash == nullptr)
        return;
    SmsContainerRangeMapListHead* moved = *head;
    // The position is handed to the delete only when it stands on this very head; a position
    // elsewhere in the hash does not describe the entry being removed.
    SmsHashQuickIndex* at =
        position != nullptr && position->Current == &moved->Link ? position : nullptr;
    if (source->m_hash->Delete(moved->Link.Key, at) == nullptr)
        return;
    source->m_totalEntries -= moved->RunCount;
    moved->Link.Key = ContainerOf(cluster);
    moved->Link.Next = nullptr;
    // Saved before the splice, which frees the head when this map already has one for the
    // container.
    const uint32_t count = moved->RunCount;
    auto* mine = reinterpret_cast<SmsContainerRangeMapListHead*>(m_hash->Find(moved->Link.Key));
    if (mine == nullptr)
        m_hash->Add(&moved->Link);
    else
        SpliceInto(mine, moved);
    m_totalEntries += count;
    *head = nullptr;
    // The head now belongs to this map or is freed, so the caller's walk over source must not
    // follow it.
    if (position != nullptr)
        position->Current = nullptr;
}

// The callback also receives the walk's position, so it can take its own bucket out, for example
// by passing the position to MoveBucket. The first nonzero status ends the walk and is returned; a
// map without a hash counts as success.
Result CmsContainerRangeMap::ForEachContainerBucket(CmsTrCtx* ctx, const void*,
                                                    BucketCallback callback, void* context) {
    if (m_hash == nullptr || callback == nullptr)
        return 0;
    SmsHashQuickIndex at{};
    for (SmsHashEntry* e = m_hash->Next(&at); e != nullptr; e = m_hash->Next(&at)) {
        const Result status =
            callback(ctx, this, reinterpret_cast<SmsContainerRangeMapListHead*>(e), &at, context);
        if (status != 0)
            return status;
    }
    return 0;
}

// The buckets are handled one after another on the calling thread, despite the name. A failure
// stops the walk, and the buckets before it stay processed.
Result CmsContainerRangeMap::ParallelForEachBucket(CmsTrCtx* ctx, BucketMember member,
                                                   SmsCheckpointContext* checkpoint) {
    if (m_hash == nullptr || member == nullptr)
        return 0;
    SmsHashQuickIndex at{};
    for (SmsHashEntry* e = m_hash->Next(&at); e != nullptr; e = m_hash->Next(&at)) {
        const Result status = (this->*member)(
            ctx, reinterpret_cast<SmsContainerRangeMapListHead*>(e), &at, checkpoint);
        if (status != 0)
            return status;
    }
    return 0;
}

namespace {

// The transaction flag FreeLcns sees while a delete queue is freed.
constexpr uint32_t kRefs3CtxFreeingQueue = 0x80000000u;

}  // namespace

// Frees the clusters of one head's runs and drops the finished runs. The head must belong to this
// map, whose total is reduced. After a failure the head keeps the failing run and those behind it,
// so another call resumes there; after success the empty head stays in the hash for the caller to
// remove.
Result CmsContainerRangeMap::ProcessDeleteQueueEntry(CmsTrCtx* ctx,
                                                     SmsContainerRangeMapListHead* head,
                                                     SmsHashQuickIndex*,
                                                     SmsCheckpointContext* checkpoint,
                                                     CmsContainerRangeMap* recentlyDeallocated) {
    if (ctx == nullptr || head == nullptr || ctx->Volume == nullptr)
        return api::kNtInvalidParameter;
    CFileSystemRefs* volume = ctx->Volume;
    CmsVolumeContainer* containers = volume->GetVolumeContainer();
    CmsAllocatorBase* allocator = volume->GetMediumAllocator();
    if (containers == nullptr || allocator == nullptr)
        return REFS_ERROR(ctx->Log(), api::kErrNotSupported, "fsrefs");

    const uint64_t base = head->Container() << m_containerShift;
    const RANGE window{base, uint64_t{m_offsetMask} + 1};
    RANGE realWindow{};
    // This pin is held across the whole walk and its real range is not used. It keeps a reference
    // on the container between the shorter pins below, and the table refuses to delete a container
    // that has other references.
    Result status =
        containers->PinContainerRangeForRead(ctx, window, &realWindow, nullptr, 1, nullptr);
    if (status != 0)
        return status;

    SmsContainerRangeMapEntry* run = head->First;
    for (; run != nullptr; run = run->Next) {
        if ((run->Flags & kCrmRunDone) != 0)
            continue;
        if ((run->Flags & kCrmRunHasData) != 0) {
            status = api::kErrNotSupported;
            break;
        }
        const uint64_t start = base | run->Offset;
        uint64_t freed = 0;
        // A translation ends at the end of a real extent, so a run may need several rounds: if 10
        // clusters meet an extent with 6 left, the first round frees 6 and the second starts 6
        // further on with length 4.
        while (freed < run->Length) {
            const RANGE stretch{start + freed, run->Length - freed};
            RANGE real{};
            status = containers->PinContainerRangeForRead(ctx, stretch, &real, nullptr, 1, nullptr);
            if (status != 0)
                break;
            // Keeping the length between 1 and the rest of the stretch makes every round advance
            // and stops freed from passing the run's length.
            if (real.Length == 0 || real.Length > stretch.Length)
                real.Length = stretch.Length;
            const uint32_t saved = ctx->Flags;
            ctx->Flags |= kRefs3CtxFreeingQueue;
            status = allocator->FreeLcns(ctx, &real, 1, run->Flags & kCrmRunDeallocate, checkpoint,
                                         nullptr);
            // The flags are restored before the status is looked at, so the queue bit does not
            // outlast the call even when it fails. The unpin below comes before that test for the
            // same reason.
            ctx->Flags = saved;
            containers->UnpinContainer(nullptr, ctx, containers->ContainerNumberOf(stretch.Start),
                                       nullptr);
            if (status != 0)
                break;
            uint64_t& pending = volume->Reservations().PendingFrees;
            // The counter is unsigned and stops at zero: 5 pending less 8 freed gives 0 instead of
            // wrapping.
            pending = pending > real.Length ? pending - real.Length : 0;
            if (recentlyDeallocated != nullptr) {
                // Out of memory: not recorded (the map is an optimisation).
                // Held by the real clusters the allocators search.
                recentlyDeallocated->AddRange(ctx, real, nullptr, 0, 0, 0, false, nullptr, nullptr);
            }
            freed += real.Length;
        }
        if (freed == run->Length) {
            run->Flags |= kCrmRunDone;
        } else if (freed != 0) {
            // After a partial free the run shrinks to what is left, so a repeated call does not
            // free the same clusters twice: offset 100 with length 10 and 6 freed becomes offset
            // 106 with length 4.
            run->Offset = static_cast<uint16_t>(run->Offset + freed);
            run->Length = static_cast<uint16_t>(run->Length - freed);
        }
        if (status != 0)
            break;
    }
    // Gives back the pin of the whole window, on success and failure alike. The number comes from
    // the container table, whose numbering differs from this map's keys.
    containers->UnpinContainer(nullptr, ctx, containers->ContainerNumberOf(base), nullptr);

    // The runs before the one the walk stopped at are done: they go.
    uint32_t processed = 0;
    for (SmsContainerRangeMapEntry* r = head->First; r != run;) {
        SmsContainerRangeMapEntry* next = r->Next;
        m_pMM->Free(r);
        ++processed;
        r = next;
    }
    head->First = run;
    // When runs remain, the tail is still one of them and Last stays right; only an emptied list
    // has to clear it.
    if (run == nullptr)
        head->Last = nullptr;
    // The runs that RemoveRange had marked done are included, since they were still counted until
    // now.
    head->RunCount -= processed;
    m_totalEntries -= processed;
    return status;
}

}  // namespace VOZD
