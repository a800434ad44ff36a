// The cluster runs queued for freeing, grouped by container: a hash of
// per-container lists of short runs (offset and length inside the container
// in 16 bits each). Delete queues, will-free maps and the recently
// deallocated runs of a checkpoint are such maps; at checkpoint a delete
// queue is walked container by container and each container's runs freed.
#pragma once

#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_hash.h"

namespace VOZD {

// Run flags.
inline constexpr uint32_t kCrmRunDone = 0x1;        // processed or removed: every walk skips it
inline constexpr uint32_t kCrmRunDeallocate = 0x2;  // the free passes the deallocate flag
inline constexpr uint32_t kCrmRunHasData = 0x4;     // the run's checksum entries follow it
// List head flags.
inline constexpr uint8_t kCrmHeadHasData = 0x1;  // a run of the list carries data
// AddRange's flag 1 asks for the deallocate flag of the run.
inline constexpr uint32_t kCrmAddDeallocate = 0x1;

// One queued run; its data, when it has any, follows the record.
struct SmsContainerRangeMapEntry {
    SmsContainerRangeMapEntry* Next;
    uint16_t Offset;  // of the first cluster inside the container
    uint16_t Length;  // in clusters
    uint32_t Flags;

    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

// The hash entry of one container (key = container number): its runs, newest
// first.
struct SmsContainerRangeMapListHead {
    SmsHashEntry Link;
    SmsContainerRangeMapEntry* First;
    SmsContainerRangeMapEntry* Last;
    uint32_t RunCount;
    uint8_t Flags;

    uint64_t Container() const { return Link.Key; }
};

// Where EnumerateAllMappedRanges stands: the container's head and the run
// last answered. Zeroed to start.
struct SmsContainerRangeMapCursor {
    SmsContainerRangeMapListHead* Head;
    SmsContainerRangeMapEntry* Run;
};

class CmsContainerRangeMap : public UMemBased {
public:
    // Container sizes above 2^16 clusters do not fit the 16-bit offsets.
    static constexpr uint8_t kMaxContainerShift = 16;

    using BucketCallback = Result (*)(CmsTrCtx* ctx, CmsContainerRangeMap* map,
                                      SmsContainerRangeMapListHead* head,
                                      SmsHashQuickIndex* position, void* context);
    using BucketMember = Result (CmsContainerRangeMap::*)(CmsTrCtx* ctx,
                                                          SmsContainerRangeMapListHead* head,
                                                          SmsHashQuickIndex* position,
                                                          SmsCheckpointContext* checkpoint);

    // A map of containers of 2^shift clusters sized for expected lists; null
    // when memory is short or the shift is above 16.
    static CmsContainerRangeMap* Create(api::IBaseMemoryManager* mm, uint8_t containerShift,
                                        uint32_t expectedEntries);

    explicit CmsContainerRangeMap(api::IBaseMemoryManager* mm) : UMemBased(mm) {}
    ~CmsContainerRangeMap();
    CmsContainerRangeMap(const CmsContainerRangeMap&) = delete;
    CmsContainerRangeMap& operator=(const CmsContainerRangeMap&) = delete;

    // Makes and sizes the hash; a map that has one keeps it. kErrNoMemory,
    // kNtInvalidParameter for a shift above 16.
    Result Init(uint8_t containerShift, uint32_t expectedEntries);
    // Frees every run and head; the map stays usable.
    void DeleteAll();
    // Frees a head (already out of the hash) and its runs.
    void FreeHead(SmsContainerRangeMapListHead* head);
    static void OnFreeHead(SmsHashEntry* head, void* map);

    // Queues a run. Data (dataLength bytes, the checksum entries of the
    // range's clusters in the stream checksum family of kind dataKind; 0:
    // the volume's own) is kept behind the run. flags & 1 marks the run for
    // deallocation. With countBudget, the entry budget falls by one, and the
    // head budget by one when a container gets its first run. A range that
    // is empty, 0x10000 clusters or longer, or leaves its container is refused
    // (kNtInvalidParameter): its length could not be kept. kErrNoMemory.
    Result AddRange(CmsTrCtx* ctx, const RANGE& range, const void* data, uint32_t dataLength,
                    uint32_t dataKind, uint32_t flags, bool countBudget, uint32_t* entryBudget,
                    uint32_t* headBudget);
    // Pushes a made run at the front of the container's list, making the head
    // when there is none.
    Result AddToContainerList(uint64_t container, SmsContainerRangeMapEntry* run, bool countBudget,
                              uint32_t* headBudget);
    // Links run in front of head's first run and counts it; making it the
    // head's first run is the caller's.
    void InterlockedPushListEntry(SmsContainerRangeMapListHead* head,
                                  SmsContainerRangeMapEntry* run);
    // Splices the chain first..last (count runs of source's container) in
    // front of this map's list of that container; when there is none, *spare
    // (a zeroed head the caller made, with the key) is taken and cleared.
    void AddEntries(const SmsContainerRangeMapListHead* source, SmsContainerRangeMapEntry* first,
                    SmsContainerRangeMapEntry* last, uint32_t count,
                    SmsContainerRangeMapListHead** spare);

    // Whether a run not done overlaps the range (in its start's container).
    bool IsRangeMapped(const RANGE& range) const;
    // The head of the cluster's container, or null.
    SmsContainerRangeMapListHead* PinInIndex(uint64_t cluster) const;
    // Marks done, and returns, the first run not done that is exactly the
    // range; null when none is.
    SmsContainerRangeMapEntry* RemoveRange(const RANGE& range);
    // The next overlap of *range with a queued run, clipped to it; *range
    // moves on to the next container when its container has no more. False
    // when *range is used up.
    bool EnumerateAllMappedRanges(RANGE* range, RANGE* out, SmsContainerRangeMapCursor* cursor);
    // Walks every run; no action is taken in this engine.
    void ForAllMappedValuesRunAction(CmsTrCtx* ctx, uint32_t action);

    // Moves every list of other into this map (its runs in front where this
    // map has the container too); other ends empty.
    void Merge(CmsContainerRangeMap* other);
    // Takes *head out of source (at position when it holds it), keys it by
    // cluster's container here and adds or splices it; clears *head and
    // position's entry.
    void MoveBucket(uint64_t cluster, CmsContainerRangeMap* source,
                    SmsContainerRangeMapListHead** head, SmsHashQuickIndex* position);

    // Calls the callback, or the member, for every head, one after another;
    // the first failure ends the walk and is returned. The callee may take
    // the head out of the hash through the position.
    Result ForEachContainerBucket(CmsTrCtx* ctx, const void* unused, BucketCallback callback,
                                  void* context);
    Result ParallelForEachBucket(CmsTrCtx* ctx, BucketMember member,
                                 SmsCheckpointContext* checkpoint);

    // Frees one container's queued runs at checkpoint, stretch by stretch through
    // the volume container and the medium allocator's FreeLcns. Each freed
    // stretch lowers the volume's pending frees and is recorded (container
    // form) in recentlyDeallocated when given. A failure ends the walk: runs
    // freed so far leave the list, a run freed partly is shortened from its
    // front, the rest stay queued. A run carrying checksum data is not freed
    // (kErrNotSupported) until container validity records exist, so its data
    // is never lost.
    Result ProcessDeleteQueueEntry(CmsTrCtx* ctx, SmsContainerRangeMapListHead* head,
                                   SmsHashQuickIndex* position, SmsCheckpointContext* checkpoint,
                                   CmsContainerRangeMap* recentlyDeallocated);
    Result ProcessDeleteQueueEntry(CmsTrCtx* ctx, SmsContainerRangeMapListHead* head,
                                   SmsHashQuickIndex* position, SmsCheckpointContext* checkpoint) {
        return ProcessDeleteQueueEntry(ctx, head, position, checkpoint, nullptr);
    }

    uint64_t TotalEntries() const { return m_totalEntries; }
    uint32_t OffsetMask() const { return m_offsetMask; }
    uint8_t ContainerShift() const { return m_containerShift; }
    uint32_t HeadCount() const { return m_hash == nullptr ? 0 : m_hash->EntryCount(); }
    CHashTable* Hash() const { return m_hash; }
    // The container of a cluster.
    uint64_t ContainerOf(uint64_t cluster) const { return cluster >> m_containerShift; }

private:
    SmsContainerRangeMapEntry* NewRun(uint32_t dataLength);
    // Puts source's runs in front of target's and frees the emptied source.
    void SpliceInto(SmsContainerRangeMapListHead* target, SmsContainerRangeMapListHead* source);

    CHashTable* m_hash = nullptr;
    uint64_t m_totalEntries = 0;
    uint32_t m_offsetMask = 0;
    uint8_t m_containerShift = 0;
};

}  // namespace VOZD
