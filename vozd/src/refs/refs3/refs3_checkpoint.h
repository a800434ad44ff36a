// Checkpoint contexts, locations and the checkpoint record.
//
// Between two checkpoints a context collects what the next one makes
// durable; a location is one of the two places a record is written to,
// alternately, and holds back what its checkpoint freed until the next
// record is on disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

// ---- the checkpoint record (one location, little-endian) ----

// The 13 global table references, in slot order.
enum : uint32_t {
    kRefs3SlotObjectTable = 0,
    kRefs3SlotMediumAllocator = 1,
    kRefs3SlotSmallAllocator = 2,
    kRefs3SlotSchemaTable = 3,
    kRefs3SlotParentChild = 4,
    kRefs3SlotObjectTable2 = 5,
    kRefs3SlotBlockRefcount = 6,
    kRefs3SlotContainerTable = 7,
    kRefs3SlotContainerTable2 = 8,
    kRefs3SlotSchemaTable2 = 9,
    kRefs3SlotContainerIndex = 10,
    kRefs3SlotIntegrityState = 11,
    kRefs3SlotContainerAllocator = 12,
    kRefs3GlobalTableSlots = 13,
};

inline constexpr uint32_t kRefs3CheckpointReferenceLength = 0x68;  // 104
inline constexpr uint32_t kRefs3CheckpointReferenceOffsets = 0x94;
// Self reference and the 13 table references.
inline constexpr uint32_t kRefs3CheckpointReferenceArea =
    kRefs3CheckpointReferenceLength * (kRefs3GlobalTableSlots + 1);  // 1456
// An extra reference: 40 bytes of tuple and blob header, then its checksum
// bytes (the u32 at offset 36).
inline constexpr uint32_t kRefs3ReferenceHeadLength = 40;
inline constexpr uint32_t kRefs3ReferenceChecksumLengthOffset = 36;
// A checksum length the self reference may carry (below 97).
inline constexpr uint32_t kRefs3CheckpointMaxChecksumLength = 96;

// The fixed part of the record; the reference offsets follow its last
// field (at 0x94: the struct itself is padded to 0x98).
struct SmsCheckpointRecordHead {
    uint8_t PageHeader[0x50];  // the metadata page header, signature "CHKP"
    uint16_t RequiredReaderVersion;
    uint16_t Reserved52;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t SelfReferenceOffset;
    uint32_t SelfReferenceLength;
    uint64_t Reserved60;
    uint64_t RestartClock;
    uint64_t OldestLsn;
    uint8_t Reserved78[16];
    uint32_t RestartDataOffset;
    uint32_t RestartDataLength;
    uint32_t ReferenceCount;
};
static_assert(offsetof(SmsCheckpointRecordHead, ReferenceCount) + 4 ==
              kRefs3CheckpointReferenceOffsets);
static_assert(offsetof(SmsCheckpointRecordHead, RequiredReaderVersion) == 0x50);
static_assert(offsetof(SmsCheckpointRecordHead, MajorVersion) == 0x54);
static_assert(offsetof(SmsCheckpointRecordHead, MinorVersion) == 0x56);
static_assert(offsetof(SmsCheckpointRecordHead, SelfReferenceOffset) == 0x58);
static_assert(offsetof(SmsCheckpointRecordHead, SelfReferenceLength) == 0x5C);
static_assert(offsetof(SmsCheckpointRecordHead, RestartClock) == 0x68);
static_assert(offsetof(SmsCheckpointRecordHead, OldestLsn) == 0x70);
static_assert(offsetof(SmsCheckpointRecordHead, RestartDataOffset) == 0x88);
static_assert(offsetof(SmsCheckpointRecordHead, RestartDataLength) == 0x8C);
static_assert(offsetof(SmsCheckpointRecordHead, ReferenceCount) == 0x90);

// Where the record's parts lie for `references` references (13 plus the
// extra ones kept from mount): the self reference S at the first multiple
// of 8 past the offset list and 8 bytes, the 13 table references after it,
// then the restart data right after the last of them (S + 1456: 0x680 with
// 13 references), padded to 8, then the kept references.
constexpr uint32_t Refs3CheckpointSelfOffset(uint32_t references) {
    return (4 * references + 163) & ~uint32_t{7};
}
constexpr uint32_t Refs3CheckpointTableOffset(uint32_t references, uint32_t slot) {
    return Refs3CheckpointSelfOffset(references) + kRefs3CheckpointReferenceLength * (slot + 1);
}
constexpr uint32_t Refs3CheckpointRestartOffset(uint32_t references) {
    return Refs3CheckpointSelfOffset(references) + kRefs3CheckpointReferenceArea;
}
constexpr uint32_t Refs3Align8(uint32_t value) {
    return (value + 7) & ~uint32_t{7};
}

// ---- checkpoint mode bits (Checkpoint) ----
inline constexpr uint32_t kRefs3CkptWriteRecord = 0x1;
inline constexpr uint32_t kRefs3CkptReleasePins = 0x2;
inline constexpr uint32_t kRefs3CkptPurgePins = 0x4;
inline constexpr uint32_t kRefs3CkptVerbs = 0x8;
inline constexpr uint32_t kRefs3CkptFinal = 0x20;
inline constexpr uint32_t kRefs3CkptRecordContext = 0x80;
inline constexpr uint32_t kRefs3CkptFromFlush = 0x100;
// Bits the tree updates never see.
inline constexpr uint32_t kRefs3CkptNotForTrees =
    kRefs3CkptFinal | kRefs3CkptRecordContext | kRefs3CkptFromFlush;

// Volume options the checkpoint sets.
inline constexpr uint32_t kRefs3OptionFinalCheckpoint = 0x8000;
inline constexpr uint32_t kRefs3OptionNoRestartData = 0x20000000;

// The token BindAndQueueGlobalTablesForCheckpoint hands out.
inline constexpr uint64_t kRefs3CheckpointToken = 4;

// Transaction marks of a checkpoint: checkpoint mode (flags), the second
// pass that advances the checkpoint values and the binding of the global
// tables (second flags word).
inline constexpr uint32_t kRefs3CtxCheckpointMode = 0x8000;
inline constexpr uint32_t kRefs3Ctx2CheckpointPass = 0x10000000;
inline constexpr uint32_t kRefs3Ctx2CheckpointBinding = 0x20000000;

// ---- contexts and locations ----

// Bound sets still to be written (not referenced: their owners are).
struct SmsBoundSetList {
    SmsBoundSetList() = default;
    ~SmsBoundSetList() { Free(); }
    SmsBoundSetList(const SmsBoundSetList&) = delete;
    SmsBoundSetList& operator=(const SmsBoundSetList&) = delete;

    api::IBaseMemoryManager* MemoryManager = nullptr;
    SmsBindable** Items = nullptr;
    uint32_t Count = 0;
    uint32_t Capacity = 0;

    // kErrNoMemory when the list cannot grow; nothing when present.
    Result Append(SmsBindable* set);
    void Remove(const SmsBindable* set);
    bool Contains(const SmsBindable* set) const;
    SmsBindable* First() const { return Count != 0 ? Items[0] : nullptr; }
    bool Empty() const { return Count == 0; }
    // Moves every set into `other` (kept in order; kErrNoMemory leaves
    // those not moved here).
    Result MoveTo(SmsBoundSetList& other);
    void Clear() { Count = 0; }
    void Free();
};

// The volume's queued bound-set list. A set is on it from the first change
// of one of its tables until the tree update that writes them takes it off
// or its owner is torn down (so the list never names a freed set). A
// counted set would hold a reference on its owner; the volume queues its
// sets uncounted (see Refs3QueueBoundSet).
//
// Appends the set at the tail (nothing when it is on the list already);
// api::kErrNoMemory when the list cannot grow.
Result Refs3QueueBoundSet(CFileSystemRefs* volume, SmsBindable* set);
// Takes the set off its volume's list. Returns the owner whose reference
// the membership held, for the caller to release once nothing of the
// update uses the owner any more; null when the set was not counted or not
// on a list.
CmsBPlusTable* Refs3TakeOffQueuedList(SmsBindable* set);
// The lowest object id of the file system's own objects (the volume
// information table, the metadata directory and its files, the security
// and reparse tables, the root, every file and directory). The engine's
// tables below it are written by the checkpoint that binds them, never
// through the volume's queue.
inline constexpr uint64_t kRefs3FirstQueuedObject = 0x500;

// Whether the set shares its ring with a table kept for the checkpoint
// (the global tables' ring): that ring is written by the checkpoint only,
// never by a lazy write.
bool Refs3RingKeptForCheckpoint(const SmsBindable* set);
// Takes every set off the volume's list and releases what the membership
// held (the volume stops: nothing more will be written).
void Refs3ReleaseQueuedBoundSets(CFileSystemRefs* volume);

// What one checkpoint makes durable (a context) or made durable (a
// location's state). The maps are owned.
struct SmsCheckpointState {
    SmsCheckpointState() = default;
    ~SmsCheckpointState() { Free(); }
    SmsCheckpointState(const SmsCheckpointState&) = delete;
    SmsCheckpointState& operator=(const SmsCheckpointState&) = delete;

    // Clusters freed by copy-on-write and the delete queues: allocatable
    // again once a checkpoint naming them is durable.
    CmsContainerRangeMap* FreedClusters = nullptr;
    // Pages dropped from the trees: their cached reads go then.
    CmsContainerRangeMap* ReleasedPages = nullptr;
    uint64_t FreedClusterTotal = 0;
    SmsBoundSetList BoundSets;

    // Moves the maps' ranges, the total and the bound sets into `to`.
    Result MoveTo(SmsCheckpointState& to);
    // Both maps made (container shift, 10000 buckets) when missing.
    Result Init(api::IBaseMemoryManager* mm, uint8_t containerShift);
    // Frees the maps and the list.
    void Free();
};

struct SmsCheckpointContext : SmsCheckpointState {};

// The location's first cluster and cluster count are the mount's
// (GetCheckpointLocationCluster, GetCheckpointLocationClusters).
struct SmsCheckpointLocation {
    SmsCheckpointState State;
    SmsLsn Lsn = 0;  // the oldest LSN of the checkpoint written here; 0: none
    uint8_t Durable = 0;
    uint8_t Failed = 0;
    uint8_t FlushPending = 0;
    uint32_t FlushId = 0;
};

// The global tables by record slot, one reference each.
struct SmsGlobalTableSlots {
    SmsGlobalTableSlots() = default;
    ~SmsGlobalTableSlots() { ReleaseAll(); }
    SmsGlobalTableSlots(const SmsGlobalTableSlots&) = delete;
    SmsGlobalTableSlots& operator=(const SmsGlobalTableSlots&) = delete;

    void ReleaseAll();

    CmsBPlusTable* Tables[kRefs3GlobalTableSlots] = {};
};

// The process-wide flush id: never 0 (after 0xFFFFFFFF comes 1).
uint32_t Refs3NextFlushId();
// Sets the counter (tests walk the wrap).
void Refs3SetFlushIdCounter(uint32_t value);

}  // namespace VOZD
