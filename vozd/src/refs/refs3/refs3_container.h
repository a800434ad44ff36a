// The volume container table: the volume is cut into containers of 64 MiB
// and most references name container clusters; the container table maps
// each container onto the real clusters behind it.
//
// Container N owns the window starting at N << (S + 1), where 2^S is the
// container length in clusters (16384 with 4 KiB clusters, 1024 with
// 64 KiB); a container cluster is that window start or'd with an offset
// below 2^S. Entries are loaded into a hash on first use and stay there for
// the life of the mount; transactions pin them (four slots in the context,
// then overflow nodes); changed rows are written at the checkpoint.
//
// Until tables are attached (Init or AttachTables), the object is the
// identity form the unit tests of the lower engine use: every container
// cluster is the real cluster of the same number, and only the holds and
// read pins are counted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Schemas and copies of the two tables.
inline constexpr uint32_t kRefs3ContainerTableSchema = 57536;
inline constexpr uint32_t kRefs3ContainerIndexSchema = 57600;
inline constexpr uint64_t kRefs3ContainerTableCopy1 = 11;
inline constexpr uint64_t kRefs3ContainerTableCopy2 = 12;
inline constexpr uint32_t kRefs3ContainerTableFlags = 0x1040000;
inline constexpr uint8_t kRefs3ContainerTableVersion = 1;
// The key kinds of the two tables: the container row, and the index rows.
inline constexpr uint32_t kRefs3ContainerKindRow = 1;
inline constexpr uint32_t kRefs3ContainerKindUnitOffsets = 0;
inline constexpr uint32_t kRefs3ContainerKindCompressed = 3;
inline constexpr uint32_t kRefs3ContainerKindCompactedAlloc = 5;
// Compression-unit offset rows: one per 1024 clusters of a container.
inline constexpr uint32_t kRefs3ContainerClustersPerUnitRow = 1024;

// Container flags (the row's flags word).
inline constexpr uint32_t kRefs3ContainerStationary = 0x1;
inline constexpr uint32_t kRefs3ContainerNoBacking = 0x2;
inline constexpr uint32_t kRefs3ContainerCompacted = 0x8;
inline constexpr uint32_t kRefs3ContainerNoReserve = 0x30;
inline constexpr uint32_t kRefs3ContainerCompactBitmapFailed = 0x80;
inline constexpr uint32_t kRefs3ContainerNoDestage = 0x100;
inline constexpr uint32_t kRefs3ContainerGlobalTableData = 0x200;
// What ReserveContainers passes over: stationary, the two no-reserve bits.
inline constexpr uint32_t kRefs3ContainerReserveSkip = 0x31;
// Flags under which the integrity of a range is not tracked.
inline constexpr uint32_t kRefs3ContainerIntegrityFree = 0x201;

// In-memory flags of an entry.
inline constexpr uint32_t kRefs3ContainerDirty = 0x1;
inline constexpr uint32_t kRefs3ContainerUnused = 0x4;  // nothing here sets it

// Container clusters with this bit name a container without real backing.
inline constexpr uint64_t kRefs3ContainerUnbackedBit = uint64_t{1} << 63;

// Checksum area of a row: 16 slots.
inline constexpr uint32_t kRefs3ContainerChecksumSlots = 16;
// Container-table root data counter of a new volume, and the limit less.
inline constexpr uint64_t kRefs3ContainerFirstCounter = 1;
inline constexpr uint64_t kRefs3ContainerLimitMargin = 256;
// Hash size asked for.
inline constexpr uint32_t kRefs3ContainerHashEntries = 65536;
// Allocation flags of the index table's root (metadata, special table).
inline constexpr uint32_t kRefs3IndexAllocationFlags = 132;
// Flags the container rows go in with.
inline constexpr uint32_t kRefs3ContainerInsertFlags = 100;

// The fixed part of a container table row, little-endian. The first 16
// bytes are the key; the checksum area (16 slots of C bytes) and the
// extents follow.
struct SmsContainerRow {
    uint64_t Number;
    uint32_t KeyIndex;  // 0
    uint32_t KeyKind;   // kRefs3ContainerKindRow
    uint8_t Version;    // 1
    uint8_t Reserved17[3];
    uint32_t Flags;
    uint64_t Length;  // clusters
    uint64_t AllocatedClusters;
    uint64_t AllocationCount;
    uint8_t Unused48[28];
    uint32_t ExtentCount;
};
static_assert(sizeof(SmsContainerRow) == 80);
static_assert(offsetof(SmsContainerRow, KeyIndex) == 8);
static_assert(offsetof(SmsContainerRow, KeyKind) == 12);
static_assert(offsetof(SmsContainerRow, Version) == 16);
static_assert(offsetof(SmsContainerRow, Flags) == 20);
static_assert(offsetof(SmsContainerRow, Length) == 24);
static_assert(offsetof(SmsContainerRow, AllocatedClusters) == 32);
static_assert(offsetof(SmsContainerRow, AllocationCount) == 40);
static_assert(offsetof(SmsContainerRow, Unused48) == 48);
static_assert(offsetof(SmsContainerRow, ExtentCount) == 76);

// One extent of a row: real start and length in clusters (container
// clusters of other containers in a compacted container).
struct SmsContainerExtent {
    uint64_t Start;
    uint64_t Length;
};
static_assert(sizeof(SmsContainerExtent) == 16);

// The 32 bytes kept with the container table's root.
struct SmsContainerRootData {
    uint64_t Counter;
    uint64_t Limit;
    uint64_t ReservedClusters;
    uint64_t Reserved;
};
static_assert(sizeof(SmsContainerRootData) == 32);
static_assert(offsetof(SmsContainerRootData, Limit) == 8);
static_assert(offsetof(SmsContainerRootData, ReservedClusters) == 16);

// The key of both tables: container number, index, kind.
struct SmsContainerKey {
    uint64_t Number;
    uint32_t Index;
    uint32_t Kind;
};
static_assert(sizeof(SmsContainerKey) == 16);

// A loaded container: hash link and key (the container number), in-memory
// state, then a copy of its row (RowLength bytes at Row()).
struct SmsContainer {
    SmsHashEntry Hash;
    uint32_t MemFlags;
    uint32_t RefCount;  // one per pin and per reference taken
    uint64_t StationaryHolds;
    uint32_t RowLength;
    uint32_t Reserved;

    uint64_t Number() const { return Hash.Key; }
    SmsContainerRow* Row() { return reinterpret_cast<SmsContainerRow*>(this + 1); }
    const SmsContainerRow* Row() const {
        return reinterpret_cast<const SmsContainerRow*>(this + 1);
    }
    // The checksum area, slotBytes per slot.
    uint8_t* ChecksumArea() { return reinterpret_cast<uint8_t*>(Row() + 1); }
    SmsContainerExtent* Extents(uint32_t slotBytes) {
        return reinterpret_cast<SmsContainerExtent*>(ChecksumArea() +
                                                     kRefs3ContainerChecksumSlots * slotBytes);
    }
};
static_assert(sizeof(SmsContainer) % 8 == 0);

// An overflow pin: a node of the transaction's overflow list, or the
// caller's own node. Owner is the transaction whose list holds the node
// (null for a caller's node).
struct SmsContainerOverflowPinList {
    SmsContainerOverflowPinList* Next;
    SmsContainer* Container;
    uint32_t Count;
    uint32_t Reserved;
    CmsTrCtx* Owner;
};

// Sets the row of the undo dispatch this file owns: 36 (a container range's
// integrity changed: abort sets it back, with the checksums it had).
void Refs3InstallContainerUndoHandlers();

class CmsVolumeContainer : public UMemBased {
public:
    // clustersPerContainer: 16384 with 4 KiB clusters, else 1024 (a power
    // of two); maxReserved 0 asks the volume at Init.
    CmsVolumeContainer(api::IBaseMemoryManager* mm, CFileSystemRefs* volume,
                       uint64_t clustersPerContainer, uint32_t maxReserved, bool unusedFlag);
    virtual ~CmsVolumeContainer();
    // Through the memory manager it came from.
    void Destroy();

    // ---- life of the table ----

    // Produces the two copies of the container table (copies 11 and 12)
    // over their roots and goes on as AttachTables.
    // A new volume allocates the roots the references do not name yet.
    Result Init(CmsTrCtx* ctx, bool existing, LcnWithChecksum* firstRoot,
                LcnWithChecksum* secondRoot);
    // Takes the container table as made elsewhere (one reference taken):
    // a new volume stores fresh root data; an existing one reads it and
    // maps each real slot from the rows. Leaves the identity form.
    Result AttachTables(CmsTrCtx* ctx, bool existing, CmsTable* containerTable);
    // The index table (schema 57600): on a new volume a page from the
    // medium allocator (flags 132, the tier given) goes into root unless it
    // names one; the table is made over it and opened or created.
    Result InitializeIndex(CmsTrCtx* ctx, bool existing, LcnWithChecksum* root,
                           TIER_MEDIA_TYPE media);
    // Takes the index table as made elsewhere (one reference taken).
    void AttachIndexTable(CmsTable* indexTable);
    // A cursor over the container table's rows (start key 0, 0, 1); null
    // when memory runs out. The caller deletes it.
    CmsContainerCursor* CreateContainerEnumerateCursor();
    // A container for every real slot below the cluster count.
    Result PrePopulateContainers(CmsTrCtx* ctx);
    // Reserves free containers of the media for the allocators.
    Result ReserveContainers(CmsTrCtx* ctx, TIER_MEDIA_TYPE media);
    // Counts a reserved container for the range's tier and answers the tier.
    TIER_MEDIA_TYPE AddReservedContainer(CmsTrCtx* ctx, const RANGE& real);
    // At the checkpoint: root data, empty compacted containers, dirty rows.
    Result PersistContainerInfoDuringCheckpoint(CmsTrCtx* ctx);
    Result PersistContainer(CmsTrCtx* ctx, uint64_t number);
    // kNtConnectionActive while other references exist (nothing freed).
    Result DeleteContainer(CmsTrCtx* ctx, uint64_t number);
    Result DeleteCompressionUnitOffsetsForContainer(CmsTrCtx* ctx, SmsContainer* container);
    // Releases both tables and every entry.
    void Shutdown();

    // ---- translation ----

    // kNtNotFoundList (out = real) when the slot has no
    // container and create is false.
    Result RealRangeToContainerRange(CmsTrCtx* ctx, const RANGE& real, RANGE* out, bool create,
                                     const uint64_t* wanted);
    Result GetContainerIdFromRealRange(CmsTrCtx* ctx, const RANGE& real, uint64_t* number);
    // Pins the container of the range's start and translates up to the end
    // of the extent holding it; the range is overwritten with the offset
    // form (start inside the container, length cut). The caller unpins by
    // number (ContainerNumberOf of the original start).
    Result PinContainerRangeForRead(CmsTrCtx* ctx, RANGE* container, RANGE* real,
                                    SmsContainerOverflowPinList* node, uint32_t mode,
                                    bool* unusedContainer);
    // The same, the caller's range left as it was (mode 1 counts a read pin
    // in the identity form).
    virtual Result PinContainerRangeForRead(CmsTrCtx* ctx, const RANGE& container, RANGE* real,
                                            void* node, uint32_t mode, bool* unusedContainer);
    // Translation with a pin given back at once.
    virtual Result ContainerRangeToRealRangeUnsafe(CmsTrCtx* ctx, const RANGE& container,
                                                   RANGE* real);
    // Each entry as the range (entry, 1); stops at the first zero entry
    // (later outputs untouched) and at the first failure.
    virtual Result ContainerLcnTupleToRealLcnTupleUnsafe(CmsTrCtx* ctx, const LcnTuple& tuple,
                                                         LcnTuple* real);
    // Pins the container of every nonzero entry and keeps the pins; zero
    // entries translate to 0.
    Result PinContainerRangeForWrite(CmsTrCtx* ctx, const LcnTuple& tuple, LcnTuple* real);
    // The compacted offset of a range of a compacted container.
    Result ContainerRangeToCompactedRange(CmsTrCtx* ctx, const RANGE& range,
                                          SmsContainer* container, RANGE* out);

    // ---- container access ----

    // The entry with one more reference (loaded when not in the hash).
    Result GetContainerReference(CmsTrCtx* ctx, uint64_t number, SmsContainer** out);
    void ReleaseContainerReference(SmsContainer* container);
    Result PinContainer(CmsTrCtx* ctx, uint64_t number, SmsContainer** out,
                        SmsContainerOverflowPinList* node);
    // The first argument is not used (callers pass null).
    virtual void UnpinContainer(void* unused, CmsTrCtx* ctx, uint64_t number,
                                SmsContainerOverflowPinList* node);
    // Gives back every pin the transaction holds (slots and overflow nodes).
    void ReleaseTransactionPins(CmsTrCtx* ctx);
    // Loads the container into the hash, keeping no reference.
    Result PopulateContainerCache(CmsTrCtx* ctx, uint64_t containerCluster);
    virtual Result PopulateContainerCache(CmsTrCtx* ctx, const LcnTuple& tuple);

    // ---- container state ----

    // Adds (allocate) or subtracts the range's clusters to the allocated
    // counts of its containers; count also moves the allocation count.
    Result AllocateDeallocateRange(CmsTrCtx* ctx, RANGE real, bool allocate, bool count);
    Result SetContainersInRealRangeStationary(CmsTrCtx* ctx, RANGE real);
    Result SetContainerStationary(CmsTrCtx* ctx, uint64_t number);
    Result SetContainerHasGlobalTableData(CmsTrCtx* ctx, uint64_t number);
    // Holds (set) or releases a container against moves for a transaction.
    virtual Result SetContainerStationaryVolatile(CmsTrCtx* ctx, uint64_t number, bool set);
    // The same for the container of each run of a tuple; a failure gives
    // back the holds already changed.
    Result SetContainerStationaryVolatile(CmsTrCtx* ctx, const LcnTuple& tuple, bool set);
    // Records that a container range holds valid data with its checksums
    // (or no longer does); undo 36 unless undoing.
    Result SetContainerRangeValid(CmsTrCtx* ctx, const RANGE& range, bool valid,
                                  uint8_t checksumType, uint32_t checksumOffset,
                                  const void* checksums, bool undoing);
    Result UpdateCompactedAllocationBitmap(CmsTrCtx* ctx, const RANGE& range);
    // 0 when every cluster of the span is marked compressed, else
    // kNtUnsuccessful.
    Result ReadCompressedContainerRange(CmsTrCtx* ctx, uint64_t bytePosition, uint32_t byteLength,
                                        bool* flag);

    // ---- geometry and state ----

    // The container number of a container cluster.
    uint64_t ContainerNumberOf(uint64_t cluster) const {
        return IsTranslating() ? (cluster & ~kRefs3ContainerUnbackedBit) >> (m_containerShift + 1)
                               : (cluster >> m_containerShift) + 1;
    }
    // First container cluster of a container's window.
    uint64_t WindowStart(uint64_t number) const { return number << (m_containerShift + 1); }
    uint32_t GetContainerShift() const { return m_containerShift; }
    uint64_t GetClustersPerContainer() const { return m_clustersPerContainer; }
    CFileSystemRefs* GetVolume() const { return m_volume; }
    bool IsTranslating() const { return m_table != nullptr; }
    CmsTable* ContainerTable() const { return m_table; }
    // A copy of the container table (the pair itself counts too).
    bool IsContainerTable(const CmsTable* table) const;
    CmsTable* IndexTable() const { return m_indexTable; }
    // Bytes of one checksum slot (C) and of a new row (96 + 16 C).
    uint32_t ChecksumSlotBytes() const { return m_checksumSlotBytes; }
    uint32_t NewRowLength() const {
        return uint32_t(sizeof(SmsContainerRow)) +
               kRefs3ContainerChecksumSlots * m_checksumSlotBytes +
               uint32_t(sizeof(SmsContainerExtent));
    }
    uint8_t ChecksumKind() const { return m_checksumKind; }
    const SmsContainerRootData& RootData() const { return m_rootData; }
    bool RootDataChanged() const { return (m_tableFlags & kRootDataChanged) != 0; }
    uint64_t RealSlotCount() const { return m_realSlots; }
    // The container mapped to a real slot, 0 when none.
    uint64_t SlotContainer(uint64_t slot) const {
        return m_realToContainer != nullptr && slot < m_realSlots ? m_realToContainer[slot] : 0;
    }
    // The loaded entry, null when not in the hash (no reference taken).
    SmsContainer* FindLoaded(uint64_t number) const;
    uint32_t LoadedCount() const { return m_hash.EntryCount(); }
    uint32_t MaxReservedContainers() const { return m_maxReserved; }
    uint32_t ReservedContainers(TIER_MEDIA_TYPE tier) const {
        return tier <= TierMediaSsd ? m_reservedPerTier[tier] : 0;
    }
    // Overflow nodes the transactions hold.
    uint32_t OverflowNodeCount() const;
    // The volume's cached runs ReserveContainers walks (not owned).
    void SetCachedRuns(CmsCachedRuns* runs) { m_cachedRuns = runs; }
    // Without runs set from outside, makes the container's own from the
    // volume's metadata and tier maps (freed with the container).
    Result InitializeCachedRuns(CmsTrCtx* ctx);
    CmsCachedRuns* GetCachedRuns() const { return m_cachedRuns; }
    // Containers ReserveContainers stops at per tier for the media: the
    // maximum, less max(1, maximum / 50) for the SSD media.
    uint32_t ReservationLimit(TIER_MEDIA_TYPE media) const;
    // The integrity state SetContainerRangeValid records in (not owned).
    void SetIntegrityState(CmsIntegrityState* integrity) { m_integrity = integrity; }
    CmsIntegrityState* GetIntegrityState() const { return m_integrity; }

    // What the identity form counts, for tests: stationary holds now taken,
    // read pins now held, and cache fills asked.
    int64_t StationaryHolds() const { return m_stationaryHolds; }
    int64_t ReadPins() const { return m_readPins; }
    uint64_t CacheFills() const { return m_cacheFills; }

protected:
    static constexpr uint32_t kIndexReady = 0x1;
    static constexpr uint32_t kRootDataChanged = 0x2;
    // An entry's mark while a checkpoint keeps it after a refused delete.
    static constexpr uint32_t kDeleteRefused = 0x100;

    // The real range of an offset range of a loaded container (the pin of
    // a compacted container's other container is taken into pinned).
    Result TranslateFromContainer(CmsTrCtx* ctx, SmsContainer* container, RANGE* range, RANGE* real,
                                  SmsContainerOverflowPinList* node, uint64_t* pinned);
    Result LoadContainer(CmsTrCtx* ctx, uint64_t number, SmsContainer** out);
    // The steps of a reservation, through the volume and its global
    // allocator (a test stands in for them).
    virtual Result IsChunkFree(CmsTrCtx* ctx, const RANGE& chunk, bool* isFree);
    virtual Result ReserveChunk(CmsTrCtx* ctx, const RANGE& chunk);
    virtual Result LockReservations(CmsTrCtx* ctx);
    virtual void UnlockReservations(CmsTrCtx* ctx);
    virtual Result FinishReservations(CmsTrCtx* ctx);
    // The global allocator's container granule.
    uint64_t ReservationGranule() const;
    // Real extents inside the volume's real slots.
    Result CheckExtents(SmsContainer* entry) const;
    Result MapSlotsFromRows(CmsTrCtx* ctx);
    // Sets a row flag (compacted containers refuse: kNtNotSupported).
    Result SetFlagOnContainer(CmsTrCtx* ctx, uint64_t number, uint32_t flag);
    Result ApplyValidRuns(CmsTrCtx* ctx, SmsContainer* container, const RANGE& range,
                          const RANGE& real, bool valid, uint8_t checksumType,
                          uint32_t checksumOffset, const void* checksums, bool undoing);
    Result MakeContainer(CmsTrCtx* ctx, const RANGE& real, RANGE* out, const uint64_t* wanted);
    Result WriteRootData(CmsTrCtx* ctx);
    Result DeleteIndexRow(CmsTrCtx* ctx, uint64_t number, uint32_t index, uint32_t kind);
    Result WriteRow(CmsTrCtx* ctx, SmsContainer* container);
    void FreeEntry(SmsContainer* container);
    void FreeEntries();
    void FreeOverflow(CmsTrCtx* ctx);
    SmsContainerOverflowPinList* FindOverflow(CmsTrCtx* ctx, SmsContainerOverflowPinList* from,
                                              SmsContainer* container);

    CFileSystemRefs* m_volume;
    uint64_t m_clustersPerContainer;
    uint32_t m_containerShift = 0;
    uint32_t m_maxReserved;
    CmsTable* m_table = nullptr;       // the container table (one reference)
    CmsTable* m_indexTable = nullptr;  // the index table (one reference)
    uint64_t m_realSlots = 0;
    uint64_t* m_realToContainer = nullptr;
    CHashTable m_hash;
    SmsContainerRootData m_rootData{};
    uint32_t m_tableFlags = 0;
    uint32_t m_reservedPerTier[3] = {};
    uint8_t m_checksumKind = 0;
    uint32_t m_checksumSlotBytes = 8;
    SmsContainerOverflowPinList* m_overflow = nullptr;  // every transaction's nodes
    CmsIntegrityState* m_integrity = nullptr;
    CmsCachedRuns* m_cachedRuns = nullptr;
    CmsCachedRuns* m_ownRuns = nullptr;  // made by InitializeCachedRuns

    int64_t m_stationaryHolds = 0;
    int64_t m_readPins = 0;
    uint64_t m_cacheFills = 0;
};

}  // namespace VOZD
