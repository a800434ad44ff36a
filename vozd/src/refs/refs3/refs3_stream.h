// The data streams of ReFS 3.x objects: a stream's bytes live in clusters
// that its own extent table (a B+ table of run rows) maps, and its four
// sizes live in that table's root data.
//
// The stream object answers, for one stream cluster, which container
// cluster holds it (through three caches: the transaction's one-run slot,
// the transaction's per-stream maps and the stream's persistent map), and
// moves bytes on top of that lookup. Allocation changes, integrity and copy
// on write work on the same object; their bodies live in their own sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_trash.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

struct MINSTORE_INTEGRITY_INFORMATION_BUFFER;
class CFileReFsRecord;

// ---- stream flags (the stream's 32-bit word) ----
// Created, and its extent table has no index yet: every lookup answers a
// one-cluster hole until InitializeEmptyStream.
inline constexpr uint32_t kRefs3StreamLazyIndex = 0x1;
inline constexpr uint32_t kRefs3StreamContainersStationary = 0x1000;
inline constexpr uint32_t kRefs3StreamPersistentCache = 0x8000;
// Set by owners: range states skip the sharing and tier checks and an
// integrity change is refused.
inline constexpr uint32_t kRefs3StreamNoSharingChecks = 0x10000;
// Set by owners: copy on write treats every range as unshared.
inline constexpr uint32_t kRefs3StreamAllUnshared = 0x100000;
inline constexpr uint32_t kRefs3StreamOpenedFromDisk = 0x80000000;

// ---- flags of MsCreateStream ----
inline constexpr uint32_t kRefs3StreamCreate = 0x1;
// Handed to the composite: the owner's row already exists (an opened
// stream, or a new one over a row its owner put in). Without it a new
// stream's first root write inserts the row.
inline constexpr uint32_t kRefs3StreamRowExists = 0x2;

// ---- extent-table flags the stream sets ----
inline constexpr uint32_t kRefs3StreamTableOverExisting = 0x21400000;
inline constexpr uint32_t kRefs3StreamTableMade = 0x3400000;
// The table's index was made by InitializeEmptyStream.
inline constexpr uint32_t kRefs3StreamTableIndexReady = 0x1000000;

// ---- the stream's root data ----
inline constexpr uint32_t kRefs3StreamSummaryOffset = 4;
inline constexpr uint32_t kRefs3StreamSizesOffset = 12;
inline constexpr uint32_t kRefs3StreamRootDataMinimum = 44;

// The four sizes, as the root data holds them at offset 12.
struct SmsStreamSizes {
    uint64_t AllocatedSize;  // bytes up to which clusters are allocated
    uint64_t FileSize;
    uint64_t ValidDataLength;  // reads at or above it give zeros
    uint64_t AllocatedBytes;   // sum of the run lengths (sparse files)

    bool operator==(const SmsStreamSizes&) const = default;
};
static_assert(sizeof(SmsStreamSizes) == 32);
static_assert(offsetof(SmsStreamSizes, FileSize) == 8);
static_assert(offsetof(SmsStreamSizes, ValidDataLength) == 16);
static_assert(offsetof(SmsStreamSizes, AllocatedBytes) == 24);

// The root data's u64 values at offsets 4, 12, 20, 28 and 36.
struct StreamSummary {
    uint64_t Summary;
    uint64_t AllocatedSize;
    uint64_t FileSize;
    uint64_t ValidDataLength;
    uint64_t AllocatedBytes;
};
static_assert(sizeof(StreamSummary) == 40);

// ---- run rows (SmsRun, refs3_trash.h, is the value's fixed front) ----
inline constexpr uint16_t kRefs3RunTransientCopy = 0x800;
// The key lies inside the value: 12 bytes {first virtual cluster, count}.
inline constexpr uint32_t kRefs3RunKeyOffset = 12;
inline constexpr uint32_t kRefs3RunKeyLength = 12;
// A run's checksum area never exceeds this (896 clusters at 4 KiB, 112 at
// 64 KiB).
inline constexpr uint32_t kRefs3RunMaxChecksumBytes = 3584;

// The ghost header given when a ghosted run is inserted.
struct SmsRecallMetadataHeader {
    uint64_t First;
    uint64_t Second;
    uint64_t Third;
    uint32_t ExtraLength;
};

// The trailer behind a ghosted run's checksum area.
struct SmsGhostTrailer {
    uint64_t First;
    uint64_t Second;
    uint64_t AllOnes;  // written as all ones
    uint32_t ExtraLength;
    uint32_t Padding;
};
static_assert(sizeof(SmsGhostTrailer) == 32);

// Accessors of a run value (the run's bytes must hold its value length).
inline bool Refs3RunIsValid(const SmsRun& run) {
    return (run.Flags & kRefs3RunValid) != 0;
}
inline bool Refs3RunIsUnbacked(const SmsRun& run) {
    return (run.Flags & kRefs3RunUnbacked) != 0;
}
inline bool Refs3RunIsGhosted(const SmsRun& run) {
    return (run.Flags & kRefs3RunGhosted) != 0;
}
inline bool Refs3RunIsChecksummed(const SmsRun& run) {
    return (run.Flags & (kRefs3RunChecksum32 | kRefs3RunChecksum64)) != 0;
}
// Neither unbacked nor ghosted: only then does its container cluster count.
inline bool Refs3RunIsReal(const SmsRun& run) {
    return (run.Flags & (kRefs3RunUnbacked | kRefs3RunGhosted)) == 0;
}
inline uint64_t Refs3RunEnd(const SmsRun& run) {
    return run.FirstVirtualCluster + run.ClusterCount;
}
inline CmsKey Refs3RunKey(const SmsRun& run) {
    return CmsKey{uint16_t(kRefs3RunKeyLength),
                  reinterpret_cast<const uint8_t*>(&run) + kRefs3RunKeyOffset};
}
// Bytes of the checksum area a run of `clusters` needs for a kind.
uint32_t Refs3RunChecksumBytes(const CFileSystemRefs* volume, uint8_t kind, uint64_t clusters);
// The run's value length field is the whole value: 24 + checksum area, plus
// 32 + the trailer's extra length when ghosted (a compact leaf entry keeps
// exactly that many bytes). SmsRunHeader::EntryBytes counts a ghosted
// run's trailer in; these do not.
// The checksum area's bytes (0 for a value that is not well formed).
uint32_t Refs3RunChecksumAreaBytes(const CFileSystemRefs* volume, const SmsRun& run,
                                   uint32_t valueLength);
// The ghost trailer of a ghosted run whose value is `valueLength` bytes;
// null when the value holds none.
const SmsGhostTrailer* Refs3RunGhostTrailer(const CFileSystemRefs* volume, const SmsRun& run,
                                            uint32_t valueLength);
// Whether the value's bytes hold a well-formed run: at least 24 bytes, a
// value length within them, a nonzero count, a checksum area that fits
// the kind's length for the count, and a trailer when ghosted.
bool Refs3RunIsWellFormed(const CFileSystemRefs* volume, const void* value, uint32_t length);

// ---- lookups ----
// The real cluster of a hole, an unbacked or a ghosted piece.
inline constexpr uint64_t kRefs3HoleCluster = ~uint64_t{0};
// The largest stream position in clusters.
inline constexpr uint64_t kRefs3ClusterBound4K = 0x7FFFFFFFFFFFF;
inline constexpr uint64_t kRefs3ClusterBound64K = 0x7FFFFFFFFFFF;
uint64_t Refs3StreamClusterBound(const CFileSystemRefs* volume);

// The answer of a lookup.
struct AllocationState {
    uint64_t RealCluster;  // kRefs3HoleCluster for a hole, unbacked or ghosted
    uint64_t Count;        // clusters from the asked one to the answer's end
    uint8_t Valid;
    uint8_t Unbacked;
    uint8_t Checksummed;
    uint8_t Ghosted;
    // A copy of the run the table lookup met, kept by the stream until its
    // next lookup (the pages are not held); null for an answer from a cache
    // or the reserve map, for a hole and for a transient copy (flag 0x800).
    const SmsRun* Run;
    uint64_t Offset;     // asked cluster - the run's first virtual cluster
    uint32_t RunLength;  // bytes of the run's value behind Run
};

// MsLookupAllocation flags.
inline constexpr uint8_t kRefs3LookupPinRead = 0x1;
inline constexpr uint8_t kRefs3LookupPinReadPassUnbacked = 0x2;
inline constexpr uint8_t kRefs3LookupNoTranslate = 0x8;

// A lookup-cache entry's value: container cluster in the low 62 bits,
// bit 63 valid, bit 62 checksummed. Only real runs are cached.
inline constexpr uint64_t kRefs3CacheValid = uint64_t{1} << 63;
inline constexpr uint64_t kRefs3CacheChecksummed = uint64_t{1} << 62;
inline constexpr uint64_t kRefs3CacheClusterMask = (uint64_t{1} << 62) - 1;
struct SmsStreamCacheEntry {
    uint64_t FirstVirtualCluster;
    uint64_t Count;
    uint64_t Value;

    static uint64_t Pack(uint64_t cluster, bool valid, bool checksummed) {
        return (cluster & kRefs3CacheClusterMask) | (valid ? kRefs3CacheValid : 0) |
               (checksummed ? kRefs3CacheChecksummed : 0);
    }
    uint64_t Cluster() const { return Value & kRefs3CacheClusterMask; }
    bool Valid() const { return (Value & kRefs3CacheValid) != 0; }
    bool Checksummed() const { return (Value & kRefs3CacheChecksummed) != 0; }
};
static_assert(sizeof(SmsStreamCacheEntry) == sizeof(SmsRangeMapEntry));
// The persistent cache is emptied before a fill once it holds more; fills
// are skipped for tables of more rows when the transaction limits caching.
inline constexpr uint32_t kRefs3PersistentCacheLimit = 102399;
inline constexpr uint64_t kRefs3CacheTableRowLimit = 5000;

// ---- byte operations ----
// Zero fills go in pieces of this many bytes while 4 GiB or more remain.
inline constexpr uint64_t kRefs3ZeroPiece = 0x80000000;
inline constexpr uint32_t kRefs3MapAllocate = 0x1;
inline constexpr uint64_t kRefs3MapSizeChanged = 0x1;
inline constexpr uint64_t kRefs3MapUnwritten = 0x2;
// Reserved allocation is persisted in pieces of at most this many clusters.
inline constexpr uint64_t kRefs3PersistPieceClusters = 0x1000000;

// ---- allocation changes ----
// AddAllocation flags.
inline constexpr uint32_t kRefs3AddAllocBypass = 0x4;
inline constexpr uint32_t kRefs3AddAllocReserveOnly = 0x10;
inline constexpr uint32_t kRefs3AddAllocBoundedSteps = 0x200;
inline constexpr uint32_t kRefs3AddAllocUnbacked = 0x2000;
inline constexpr uint32_t kRefs3AddAllocRangeFlag20 = 0x20000;
inline constexpr uint32_t kRefs3AddAllocUnbackedShort = 0x40000;
// DeleteAllocation flag: rows go without queueing their clusters.
inline constexpr uint32_t kRefs3DeleteNoQueue = 0x4000;
// Insert hints handed to the table.
inline constexpr uint32_t kRefs3RunInsertHintAdd = 100;
inline constexpr uint32_t kRefs3RunInsertHint = 50;

// The hint of an allocation: a short range.
using SRANGE32 = SRANGE;

// What InsertRun makes of one run.
struct SmsRunInsert {
    SRANGE Range;  // first virtual cluster, count
    uint64_t FirstContainerCluster;
    uint8_t ChecksumKind;
    bool Valid;
    bool Unbacked;
    const SmsRun* ChecksumSource;  // copy checksums from it (null: none)
    uint32_t SourceChunkIndex;
    bool MatchAll;                         // fill match-all checksums
    const SmsRecallMetadataHeader* Ghost;  // ghosted with this header (null: not)
    uint32_t InsertHint;                   // kRefs3RunInsertHint…
};

// ---- integrity and copy on write ----
// Flags shared by the range-state, checksum and copy-on-write operations.
inline constexpr uint32_t kRefs3CowBypass4 = 0x4;
inline constexpr uint32_t kRefs3CowBypass8 = 0x8;
inline constexpr uint32_t kRefs3CowGenerateChecksums = 0x20;
inline constexpr uint32_t kRefs3CowValid = 0x40;

class CmsStream : public CmsReferenced {
public:
    // ==== creation and opening ====
    // Over a composite: builds the extent table (create: with its creation
    // undo record, lazy index). A failure leaves the stream without a table
    // (ExtentTable() null).
    CmsStream(CmsTrCtx* ctx, CmsCompositeBase* composite, CmsBPlusTable* parent,
              const uint64_t& objectId, bool create, const SmsSchemaAndProperty* schema,
              uint8_t checksumKind, TIER_MEDIA_TYPE tier);
    // Over an existing table (log redo): one more reference on it; the sizes
    // are not read.
    CmsStream(CmsBPlusTable* table, TIER_MEDIA_TYPE tier);
    // Unlinks from the owner's list, empties the persistent cache and
    // releases the extent table. Changes of an extent table that grew child
    // pages reach the disk only through its owner's tree update while the
    // table is still there: write the owner's tree (the record's flush)
    // before the last reference goes.
    ~CmsStream() override;

    // The four sizes from the root data; shorter than 44 bytes: kErrInvalid.
    Result InitFromDisk(CmsTrCtx* ctx);
    // A created stream's index (lazy-index streams only).
    Result InitializeEmptyStream(CmsTrCtx* ctx);

    // ==== lookup ====
    // The allocation state of the longest piece from `cluster` with one
    // source: reserve map, lookup cache, then the extent table (passUnbacked:
    // an unbacked run is passed over when the table has checksums).
    Result LookupAllocation(CmsTrCtx* ctx, const uint64_t& cluster, bool passUnbacked,
                            AllocationState* state);
    // LookupAllocation with the container translation (flags kRefs3Lookup…),
    // inside a top-level action when a transaction is given.
    Result MsLookupAllocation(CmsTrCtx* ctx, const uint64_t& cluster, uint8_t flags,
                              AllocationState* state);
    // kNtNotFound on a miss.
    Result LookupAllocationInCache(CmsTrCtx* ctx, const uint64_t& cluster, AllocationState* state);
    Result LookupAllocationInTransactionCache(CmsTrCtx* ctx, const uint64_t& cluster,
                                              AllocationState* state);
    // 0 when the reserve map holds the cluster (range = its reserved
    // stretch); else kNtNotFound with limit lowered to the next reserved one.
    Result LookupAllocationInReservedRanges(CmsTrCtx* ctx, const uint64_t& cluster, RANGE* range,
                                            uint64_t* limit);
    // The range through the reserve map (copied as it is without one); true
    // when mapped.
    bool FindMappedValueInRsvpMap(CmsTrCtx* ctx, const RANGE& range, RANGE* out,
                                  SmsQuickIndex* quick);
    // Every real run of the stack's leaf from its slot to the page's end.
    Result AddRangesToCache(CmsTrCtx* ctx, SmsLookupStack* stack);
    void InvalidateTransactionCache(CmsTrCtx* ctx);
    // Makes the transaction's reserve map when missing and adds the entries.
    Result AddEntriesToRsvpMap(CmsTrCtx* ctx, const SmsRangeMapEntry* entries, uint32_t count);
    // Does nothing: the transaction's one-run slot stays empty.
    void AddRunToTransactionCache(CmsTrCtx* ctx, const SmsRun* run);
    bool ShouldDisableLookupCache(CmsTrCtx* ctx, bool nonEmptyOnly) const;
    // Turns the persistent cache on and fills it over the range (null: the
    // whole stream). kNtNotSupported for a stream with checksums.
    Result SetPersistentLookupCache(CmsTrCtx* ctx, const RANGE* range);
    // The map lookups and removals use (null: caching off).
    CmsRangeMap* LookupMap(CmsTrCtx* ctx);
    // Empties the persistent cache and the transaction's map of the stream
    // (after a change of the runs or of their valid state).
    void InvalidateLookupCaches(CmsTrCtx* ctx);

    // ==== byte operations ====
    // Moves bytes between buffer and the stream's clusters, sizes ignored
    // but for a write raising the valid data length. A null buffer on write
    // writes zeros (holes and unwritten pieces stay as they are). A read of
    // a piece that is not valid gives zeros. A write over a shared or an
    // unwritten piece goes through PrepareRangeForWrite first (shared
    // clusters copied, unwritten ones made valid; a hole fails); a piece
    // still not valid fails, never reported written. Checksums are the
    // caller's (Write, Fill and ChecksumWrittenPieces make them).
    Result ReadWriteRaw(CmsTrCtx* ctx, const uint64_t& offset, void* buffer, size_t length,
                        bool write);
    // Clipped at the file size, zeros above the valid data length.
    Result Read(CmsTrCtx* ctx, CFileReFsRecord* record, const uint64_t& offset, void* buffer,
                size_t length, size_t* done);
    // Grows the stream to the end when needed and zero-fills a gap above
    // the valid data length first.
    Result Write(CmsTrCtx* ctx, CFileReFsRecord* record, const uint64_t& offset, const void* buffer,
                 size_t length, size_t* done);
    Result Fill(CmsTrCtx* ctx, CFileReFsRecord* record, uint64_t offset, uint64_t length, int byte,
                size_t chunk);
    Result GetMapEx(CmsTrCtx* ctx, CFileReFsRecord* record, const uint64_t& offset,
                    const uint64_t& length, uint32_t flags, MapInfo* map);
    Result RefsGetStreamSummary(CmsTrCtx* ctx, StreamSummary* summary);
    // Each pointer may be null (that size is kept); see the body.
    Result RefsWriteFileSizes(CmsTrCtx* ctx, CFileReFsRecord* record, const uint64_t* fileSize,
                              const uint64_t* validDataLength, const uint64_t* allocatedSize,
                              const uint64_t* allocatedBytes);
    // Answers 0xFFFFFFFF and does nothing.
    Result GenerateChecksum(CmsTrCtx* ctx, const uint64_t& offset, void* data, size_t length);
    // Builds in `buffer` (room for the source's value) the run for the piece
    // `range` of the source row; out points at it.
    static Result SpliceRangeOnAbort(CmsTrCtx* ctx, const CmsRow& row, const RANGE& range,
                                     void* buffer, uint32_t chunkIndex, CmsRow* out);
    // Writes the four sizes to the root data; the in-memory copy follows on
    // success.
    Result WriteSizes(CmsTrCtx* ctx, const SmsStreamSizes& sizes);

    // ==== allocation changes (streamalloc) ====
    Result Resize(CmsTrCtx* ctx, CFileReFsRecord* record, const uint64_t& newSize,
                  const uint64_t* validDataLength);
    Result RefsDeleteAllocation(CmsTrCtx* ctx, CFileReFsRecord* record,
                                const uint64_t& firstCluster, const uint64_t& lastCluster,
                                bool commitChunks);
    Result RefsAddAllocation(CmsTrCtx* ctx, CFileReFsRecord* record, const uint64_t& firstCluster,
                             const uint64_t& count, bool flag, const void* data);
    Result RefsAddAllocationForNonResidentWrite(CmsTrCtx* ctx, CFileReFsRecord* record,
                                                const void* data, const uint64_t& length,
                                                const uint64_t& end);
    Result RefsAddAllocationForResidentWrite(CmsTrCtx* ctx, CFileReFsRecord* record,
                                             const uint16_t* data, const uint64_t& length,
                                             uint32_t extra);
    Result AddAllocation(CmsTrCtx* ctx, const RANGE* range, uint64_t* addedBytes, uint32_t flags,
                         const SRANGE32* hint, bool useChecksumKind, bool valid);
    Result DeleteAllocation(CmsTrCtx* ctx, const RANGE* range, uint32_t flags,
                            uint64_t* allocatedBytes);
    Result InsertRun(CmsTrCtx* ctx, const SmsRunInsert& run);
    Result SplitRun(CmsTrCtx* ctx, const uint64_t& cluster, bool atStart, bool keepLeft,
                    bool keepRight, uint64_t* allocatedBytes);
    Result AddRun(CmsTrCtx* ctx, const SRANGE* range, const uint64_t& firstContainerCluster,
                  uint32_t flags, uint64_t* addedBytes, const SmsRun* source, uint32_t chunkIndex,
                  const SmsRecallMetadataHeader* ghost, const void* data);
    Result RemoveRangeFromCache(CmsTrCtx* ctx, RANGE* range);
    static Result MergeTwoRuns(CmsTrCtx* ctx, CmsBPlusTable* table, SmsLookupStack* stack,
                               CmsRow* first, CmsRow* second, uint32_t index, CmsRow* out,
                               bool* merged);
    static Result OptimizeRunTablePage(CmsTrCtx* ctx, CmsBPlusTable* table, SmsLookupStack* stack);
    Result FileLevelTrim(CmsTrCtx* ctx, const RANGE* range, uint32_t flags);
    Result SetContainersStationary(CmsTrCtx* ctx, bool stationary, const RANGE* range);
    Result PersistReserveAllocation(CmsTrCtx* ctx, SRANGE32* range, uint32_t flags,
                                    uint64_t* addedBytes);
    Result AddReservationForSparseWrite(CmsTrCtx* ctx, const uint64_t& bytes);
    Result RemoveReservationForSparseWrite(CmsTrCtx* ctx, const uint64_t& bytes);

    // ==== integrity and copy on write (integrity) ====
    Result RefsSetIntegrity(CmsTrCtx* ctx, CFileReFsRecord* record, uint8_t enable);
    Result SetIntegrityInformation(CmsTrCtx* ctx,
                                   const MINSTORE_INTEGRITY_INFORMATION_BUFFER* info);
    Result GetRangeState(CmsTrCtx* ctx, const RANGE* range, bool* allocated, bool* valid,
                         bool* shared, bool* otherTier, bool* unbacked, bool* sixth, bool* ghosted);
    Result MsGetRangeState(CmsTrCtx* ctx, const RANGE* range, bool* allocated, bool* valid,
                           bool* shared, bool* otherTier, bool* unbacked, bool* sixth,
                           bool* ghosted);
    Result IsRangeShared(CmsTrCtx* ctx, const RANGE* range, bool* shared);
    Result IsRangeValid(CmsTrCtx* ctx, const RANGE* range, bool* valid);
    Result IsRangeGhosted(CmsTrCtx* ctx, const RANGE* range, bool* ghosted);
    Result MsIsRangeShared(CmsTrCtx* ctx, const RANGE* range, bool* shared);
    Result SetRangeValidState(CmsTrCtx* ctx, uint32_t flags, const RANGE* range, bool valid);
    Result InvalidateAllRanges(CmsTrCtx* ctx, const uint64_t& clusters, bool markContainers);
    Result GenerateInvalidateChecksumsUndo(CmsTrCtx* ctx, const RANGE* range);
    Result GenerateChecksumForRange(CmsTrCtx* ctx, uint32_t flags, const uint64_t& offset,
                                    const SmsChecksumBlob* blob, uint32_t blobIndex,
                                    const void* data, uint32_t length, const uint8_t* kind,
                                    bool matchAll, bool markContainers);
    Result UpdateChecksumsInPlace(CmsTrCtx* ctx, SmsLookupStack* stack, SmsRun* run,
                                  const SmsChecksumBlob* blob, const void* data, uint32_t blobIndex,
                                  uint32_t blobCount, uint32_t runChunkIndex, uint32_t bytes,
                                  uint32_t flags, bool matchAll);
    Result CopyChecksumIntoRun(CmsTrCtx* ctx, SmsRun* run, const void* checksums,
                               const SRANGE* range);
    // 0, or kNtChecksumError (0xC0000470) when the data does not match.
    Result VerifyOrRepairFromChecksum(CmsTrCtx* ctx, const uint64_t& offset, const void* data,
                                      uint32_t length, uint32_t flags);
    Result ReadAndGenerateChecksumForRange(CmsTrCtx* ctx, uint32_t flags, uint64_t offset,
                                           const uint64_t& end, uint64_t* done, const void* data,
                                           uint32_t length, const uint8_t* kind);
    Result PrecowSharedRanges(CmsTrCtx* ctx, const RANGE* range, uint32_t flags, bool* reallocated,
                              bool* partial);
    Result ReallocateContiguousRangeForCow(CmsTrCtx* ctx, const RANGE* range, uint32_t flags,
                                           bool first, bool second);
    Result ReallocateForCow(CmsTrCtx* ctx, const RANGE* range, const void* data,
                            SmsChecksumBlob** blob, uint32_t flags);
    Result PersistReserveAllocationAndGenerateChecksum(CmsTrCtx* ctx, const SRANGE* range,
                                                       uint32_t flags, uint64_t* addedBytes,
                                                       const uint64_t& offset,
                                                       const SmsChecksumBlob* blob,
                                                       const void* data, uint32_t length);
    Result TryPersistAndGenerateFastPath(CmsTrCtx* ctx, const SRANGE* range, uint32_t flags,
                                         const SmsChecksumBlob* blob, bool* done);
    Result FastPathRowReplace(CmsTrCtx* ctx, SmsLookupStack* stack, const CmsRow* row);
    Result FastPathRowSlice(CmsTrCtx* ctx, SmsLookupStack* stack, const CmsRow* row,
                            CmsRowWithBuffer* pieces);
    Result ConstructRun(CmsTrCtx* ctx, CmsRowWithBuffer* row, const SRANGE* range,
                        const SRANGE* location, const SmsChecksumBlob* blob);
    Result ConstructShorterRun(CmsTrCtx* ctx, CmsRowWithBuffer* row, const SmsRun* run,
                               const uint64_t& skipFront, const uint64_t& trimBack);

    // ==== state ====
    uint32_t Flags() const { return m_flags; }
    void SetFlags(uint32_t bits) { m_flags |= bits; }
    void ClearFlags(uint32_t bits) { m_flags &= ~bits; }
    CmsBPlusTable* ExtentTable() const { return m_table; }
    // The extent table's checksum kind (0 without a table).
    uint8_t ChecksumKind() const;
    uint64_t& AllocationHint() { return m_allocationHint; }
    CmsRangeMap& PersistentCache() { return m_persistentCache; }
    uint64_t& SparseReservation() { return m_sparseReservation; }
    TIER_MEDIA_TYPE Tier() const { return m_tier; }
    const SmsStreamSizes& Sizes() const { return m_sizes; }
    // The in-memory sizes alone (the final step of Resize and the raw
    // write's valid-data advance set them before writing them).
    void SetSizesInMemory(const SmsStreamSizes& sizes) { m_sizes = sizes; }
    uint64_t AllocatedSize() const { return m_sizes.AllocatedSize; }
    uint64_t FileSize() const { return m_sizes.FileSize; }
    uint64_t ValidDataLength() const { return m_sizes.ValidDataLength; }
    uint64_t AllocatedBytes() const { return m_sizes.AllocatedBytes; }
    CFileSystemRefs* Volume() const;

    // Stationary containers set for this stream (streamalloc).
    struct StationaryNode {
        StationaryNode* Next;
        uint64_t Container;
    };
    StationaryNode*& StationaryContainers() { return m_stationary; }

    // The owning record's list of open streams: a ring through the head's
    // link; a stream alone is self-linked.
    struct Link {
        Link* Next;
        Link* Prev;
        CmsStream* Owner;  // null in a ring's head
    };
    Link& OpenStreamLink() { return m_link; }
    static CmsStream* FromLink(Link* link);
    void LinkInto(Link* head);
    void Unlink();
    bool IsLinked() const { return m_link.Next != &m_link; }

protected:
    // Pieces of the lookup (refs3_stream.cpp).
    Result LookupInTable(CmsTrCtx* ctx, const uint64_t& cluster, uint64_t end, bool passUnbacked,
                         AllocationState* state);
    // The fill's map, or null when this fill is skipped.
    CmsRangeMap* FillMap(CmsTrCtx* ctx);
    bool CacheOff(CmsTrCtx* ctx) const;
    CmsRangeMap* TransactionMap(CmsTrCtx* ctx) const;
    // Pieces of the byte operations (refs3_stream_io.cpp).
    Result ZeroPieces(CmsTrCtx* ctx, uint64_t offset, uint64_t length);
    // ChecksumWrittenRange over the written pieces of the range (holes and
    // unwritten pieces left alone); nothing for a stream without checksums.
    Result ChecksumWrittenPieces(CmsTrCtx* ctx, uint64_t offset, uint64_t length);
    // The file map's validation of a range that is not valid.
    Result ValidateForWrite(CmsTrCtx* ctx, uint64_t cluster, uint64_t count);
    // Device bytes in pieces; a null buffer writes zeros from zeroBuffer.
    Result Transfer(uint64_t device, uint64_t length, uint8_t* buffer, bool write,
                    void* zeroBuffer);

    uint32_t m_flags = 0;
    CmsBPlusTable* m_table = nullptr;
    uint64_t m_allocationHint = 0;
    CmsRangeMap m_persistentCache;
    StationaryNode* m_stationary = nullptr;
    uint64_t m_sparseReservation = 0;
    TIER_MEDIA_TYPE m_tier = TierMediaAny;
    SmsStreamSizes m_sizes = {};
    Link m_link;
    CFileSystemRefs* m_volume = nullptr;
    // The copy AllocationState::Run points at.
    uint8_t* m_runCopy = nullptr;
    uint32_t m_runCopyCapacity = 0;

    // ---- allocation (streamalloc) ----
public:
    // The rows of the stream-allocation undo record (22): abort drops the
    // caches of the stream and puts its sizes in memory back.
    static void InstallAllocationUndoHandlers();
    void DropAllocationState(CmsTrCtx* ctx, const SmsStreamSizes& sizes);

protected:
    // The run holding the cluster, copied (kNtNotFound when none); the
    // first run at or after it (kNtNoMoreMatches when none). Runs that are
    // not well formed answer kNtDiskCorrupt.
    Result FindRunHolding(CmsTrCtx* ctx, uint64_t cluster, CmsRowWithBuffer* out);
    Result FindRunFrom(CmsTrCtx* ctx, uint64_t cluster, CmsRowWithBuffer* out);
    // A built run row into the table (a present key: kNtObjectNameCollision)
    // and a run's row out of it.
    Result InsertRunRow(CmsTrCtx* ctx, const CmsRow& row, uint32_t hint);
    Result DeleteRunRow(CmsTrCtx* ctx, const SmsRun& run);
    // Clusters [offset, offset + count) of the run row, as a run of its own.
    Result MakeRunPiece(CmsTrCtx* ctx, const CmsRow& source, uint64_t offset, uint64_t count,
                        CmsRowWithBuffer* out);
    // One stream-allocation undo record per stream and transaction.
    Result RegisterAllocationUndo(CmsTrCtx* ctx);
    // ---- end of allocation (streamalloc) ----

    // ---- integrity (integrity) ----
public:
    // The copy-on-write step's counters: they tell the persist whether
    // the step touched one piece, so that one row can change in place.
    struct CowCounters {
        uint32_t Passes;
        uint32_t Lookups;
        uint32_t ExactAnswers;
        uint32_t ChecksummedAnswers;
        uint32_t Reallocations;
        uint32_t PrecowPieces;
        uint32_t SharingChecks;
        uint32_t PrecowReallocations;
        uint32_t UnwrittenFinds;
    };
    const CowCounters& Cow() const { return m_cow; }
    // Sets the rows of undo 30 and 32 in the dispatch.
    static void InstallIntegrityUndoHandlers();

    // Before a write of [offset, offset + length): the clusters of the
    // range that are shared, or checksummed, get new ones holding the same
    // bytes (copy on write); the range's runs are valid afterwards.
    Result PrepareRangeForWrite(CmsTrCtx* ctx, uint64_t offset, uint64_t length);
    // After a write of [offset, offset + length) of a stream with
    // checksums: the checksums of every chunk the bytes touched, from the
    // clusters' contents.
    Result ChecksumWrittenRange(CmsTrCtx* ctx, uint64_t offset, uint64_t length);
    // Match-all entries over the range's part of every checksummed run
    // (the abort of undo 30): whatever the clusters hold then reads.
    Result MatchAllRange(CmsTrCtx* ctx, const RANGE& range);

protected:
    // A run row pinned in a lookup stack of its own: the run that holds a
    // cluster, else the next one.
    class RunPin {
    public:
        explicit RunPin(CmsTrCtx* ctx) : m_ctx(ctx) { m_stack.Clear(); }
        ~RunPin() { Release(); }
        RunPin(const RunPin&) = delete;
        RunPin& operator=(const RunPin&) = delete;
        // holds: the run holds the cluster (else it is the next one). write:
        // pinned for an in-place change. kNtNoMoreMatches after the last
        // run, kNtDiskCorrupt for a row that is no well-formed run.
        Result At(CmsBPlusTable* table, uint64_t cluster, bool write, bool* holds);
        void Release();
        // The row's image (undo 7) before it changes in place; Touched
        // after the change.
        Result RecordImage();
        void Touched();
        SmsRun* Run() const { return reinterpret_cast<SmsRun*>(const_cast<uint8_t*>(m_row.Value)); }
        const CmsRow& Row() const { return m_row; }
        SmsLookupStack* Stack() { return &m_stack; }

    private:
        Result Check();
        CmsTrCtx* m_ctx;
        CmsBPlusTable* m_table = nullptr;
        SmsLookupStack m_stack;
        CmsRow m_row;
        bool m_pinned = false;
    };

    // The valid bit of the run holding cluster changed (runEnd: where the
    // next run may start).
    Result ChangeRunValidState(CmsTrCtx* ctx, uint64_t cluster, bool valid, uint64_t* runEnd);
    // The part [a, b) of the run holding cluster laid out again as rows of
    // `kind`, not valid, at the same clusters; the parts outside stay.
    Result RelayRunForKind(CmsTrCtx* ctx, uint64_t cluster, uint64_t a, uint64_t b, uint8_t kind);
    // Whether a cluster of the (container) range has another owner.
    static Result SharedIn(CmsTrCtx* ctx, CFileSystemRefs* volume, const RANGE& real, bool* shared);
    // Undo 30 or 32 for the range, with a counted reference on the stream.
    Result RecordRangeUndo(CmsTrCtx* ctx, uint32_t operation, const RANGE& range, bool valid);
    // The new clusters of a reallocation take the old ones' bytes (written)
    // or zeros, so that the persisted runs never show stale clusters.
    Result FillReallocated(CmsTrCtx* ctx, uint64_t firstVirtual, const RANGE& target, bool written);
    // The fast path's steps with their location and blob (null: none).
    Result ReplaceRunInPlace(CmsTrCtx* ctx, RunPin* pin, const SRANGE& range,
                             const uint64_t* location, const SmsChecksumBlob* blob);
    Result SliceRunInPlace(CmsTrCtx* ctx, RunPin* pin, const SRANGE& range,
                           const uint64_t* location, const SmsChecksumBlob* blob);

    CowCounters m_cow = {};
    // ---- end of integrity (integrity) ----
};

}  // namespace VOZD
