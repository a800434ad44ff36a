// The records of the copy-on-write tree update: the bound set that ties
// together trees whose changes must reach the disk in one update, the
// chunks of dirty-table slots a bound set keeps, and the write plan of one
// update (the pages that get new addresses, written in address runs).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Flags of EnqueueTreeUpdate.
inline constexpr uint32_t kRefs1EnqueueQueue = 0x1;         // mark the table queued
inline constexpr uint32_t kRefs1EnqueueCheckpointed = 0x2;  // a slot even with flag 0x8000
inline constexpr uint32_t kRefs1EnqueueQuiet = 0x4;         // no memory is not a failure

// Modes of UpdateBoundTrees (0 counts as kRefs1UpdateFull).
inline constexpr uint32_t kRefs1UpdateFull = 0x1;           // references, checksums, frees, writes
inline constexpr uint32_t kRefs1UpdateDissolveLate = 0x2;   // dissolve the set after the writes
inline constexpr uint32_t kRefs1UpdateOnlyInitiator = 0x4;  // with 0x2: others keep their mode

// Transaction-context flags held by the update.
inline constexpr uint32_t kRefs1CtxTreeUpdate = 0x40;
inline constexpr uint32_t kRefs1CtxNoUndo = 0x20000;
inline constexpr uint32_t kRefs1CtxAllocated = 0x2000;    // a pass allocated pages
inline constexpr uint32_t kRefs1CtxDeallocated = 0x4000;  // a pass freed pages

// The record that heads a bound set, or belongs to one. Made for every top
// table (its own base and its own parent) by the table's first open. The
// records of a set form a ring; a record alone is linked to itself.
struct SmsBindable1 {
    api::IBaseMemoryManager* MemoryManager;
    CmsBPlusTable1* Owner;  // the top table it belongs to
    SmsBindable1* RingNext;
    SmsBindable1* RingPrev;
    SmsBindable1* Set;            // the ring's head (itself when alone)
    CmsBPlusTable1* Holder;       // the owner of the set's head
    uint64_t DrainWord;           // cleared by DrainBoundTrees
    uint64_t BoundWord;           // non-zero while an update holds the set
    SmsBindable1* CollectedNext;  // records gathered by a running update
    SmsBindable1* CollectedHead;
    SmsDirtyTableEntries1* FirstChunk;
    SmsDirtyTableEntries1* LastChunk;
    // Clusters freed by this set's transactions, released by the checkpoint
    // that follows them.
    CmsRangeMap1* DeleteQueue;
    uint32_t DirtyTableCount;
    SmsBigIdentifier1 TreeId;    // stamped into every page header; object-table key
    SmsBigIdentifier1 ParentId;  // for the parent-child link updates
    void* PendingParentLink;     // freed through MemoryManager

    // A record alone in its ring, owner and holder the table; identifier may
    // be null. Null without memory.
    static SmsBindable1* Create(api::IBaseMemoryManager* mm, CmsBPlusTable1* owner,
                                const SmsBigIdentifier1* identifier);
    // Frees the record, its delete queue and any chunks it still keeps (the
    // chunks' tables are not released: the update owns those references).
    static void Destroy(SmsBindable1* record);

    bool Alone() const { return RingNext == this; }
    // Unlinks the record into a ring of its own.
    void Unlink();
    // Joins the other record's ring into this one.
    void JoinRing(SmsBindable1* other);
};

// Eight dirty-table slots. A slot holds a referenced table, the claim mark
// while it is being filled, or null when free. 72 bytes, the block size of
// the volume's reserved pool 0.
inline constexpr uint32_t kRefs1DirtySlots = 8;
struct SmsDirtyTableEntries1 {
    SmsDirtyTableEntries1* Next;
    CmsBPlusTable1* Slots[kRefs1DirtySlots];

    static CmsBPlusTable1* Claimed() { return reinterpret_cast<CmsBPlusTable1*>(uintptr_t{1}); }
    static bool IsTable(const CmsBPlusTable1* slot) { return slot != nullptr && slot != Claimed(); }
};
static_assert(sizeof(void*) != 8 || sizeof(SmsDirtyTableEntries1) == 72);

// What a page in a plan carries for its update: kept in the page record's
// spare bytes (SmsPage1::Reserved112), reached only through PlanStateOf.
struct SmsPagePlanState1 {
    SmsPage1* PlanNext;
    uint64_t ParentLcn;    // parent page's address, for a prepared child
    uint8_t* ChildRef;     // the parent's reference to this page (LcnWithChecksum1)
    uint64_t OldChildLcn;  // what that reference held before the update
    uint8_t WriteState;    // kRefs1PageWritten
    uint8_t FreeState;     // kRefs1PageFreedRange
    uint8_t Reserved[6];
};
static_assert(sizeof(SmsPagePlanState1) == 40);
inline constexpr uint8_t kRefs1PageWritten = 0x20;
inline constexpr uint8_t kRefs1PageChecksummed = 0x1;  // its reference holds its checksum
inline constexpr uint8_t kRefs1PageFreedRange = 0x4;   // old address in the released map
inline constexpr uint8_t kRefs1PageFreed = 0x8;        // old address given back to its allocator

// Page flags the update adds to SmsPage1::Flags.
inline constexpr uint64_t kRefs1PageInPlan = 0x10;
inline constexpr uint64_t kRefs1PageOfDeletedTable = 0x20000;
inline constexpr uint64_t kRefs1PageKeep = 0x40000;

SmsPagePlanState1* PlanStateOf(SmsPage1* page);

// One update: the pages that get written, in plan order, and how.
struct SmsWritePlan1 {
    CFileSystemRefs1* Volume;
    SmsBindable1* Bindable;
    CmsBPlusTable1* Initiator;
    SmsPage1* Head;
    SmsPage1* Tail;
    SmsPage1* Position;
    SmsPage1* WritePosition;
    uint32_t PageCount;
    uint32_t Mode;
    // Tables whose pages are not written (without kRefs1UpdateFull: the
    // initiator and its allocator table).
    CmsBPlusTable1* Unwritten[2];
    // The checkpoint the update runs for; its map takes the released ranges.
    SmsCheckpointContext1* Checkpoint;
    // Every write's outcome is kept: the first failure and how many failed.
    Result FirstWriteError;
    uint32_t WriteFailures;
    uint32_t RunsWritten;

    void Init(CFileSystemRefs1* volume, SmsBindable1* bindable, CmsBPlusTable1* initiator,
              uint32_t mode);
    void Append(SmsPage1* page);
    // Takes a page out of the plan (its plan pin is the caller's).
    void Remove(SmsPage1* page);
    // Moves the other plan's pages behind this plan's.
    void AppendPlan(SmsWritePlan1* other);

    // Writes the runs from the current position to the end: pages of
    // adjacent addresses and adjacent buffers, alike in their deleted-table
    // flag, their base table and whether they are written, go in one device
    // write. Returns the first failure; wrote is set when anything went out.
    Result AddRunsToIoRequest(void* request, CmsBPlusTable1* const* tables, bool* wrote);
    Result WriteBindableUpdate(bool* wrote);
    // Every page leaves the plan and drops its plan pin.
    void BindableUpdateWriteCompletion(CmsTransactionCore1* core);
};

}  // namespace VOZD
