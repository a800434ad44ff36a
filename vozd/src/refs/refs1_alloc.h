// The ReFS 1.x allocator: free space kept as a hierarchy of allocators, each
// owning regions (a run of blocks with a bitmap) stored as rows of its
// allocator table. An allocator that runs dry takes whole units from its
// parent; a wholly free region may go back to it. All cluster numbers here
// are 16 KiB blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_table.h"

namespace VOZD {

struct ResrvUndo1;
namespace refs1_alloc {
struct RegionBuffer;
}

// ---- on-disk records ----

// A region row of an allocator table (little-endian). The key is the first
// 16 bytes {start, length}; the bitmap follows the fixed fields, bit n of
// byte k for bit 8k + n, set = allocated.
struct SmsAllocatorRegion1 {
    uint64_t Start;
    uint64_t Length;
    uint32_t RowSize;   // kFixedSize + BitmapSize
    uint32_t BitCount;  // Length >> Shift
    uint32_t Shift;     // granularity shift of the allocator that made it
    uint32_t FreeBits;
    uint32_t LongestFirst;   // first bit of the longest free run (0 when none)
    uint32_t LongestLength;  // in bits
    uint64_t OwnerId;
    uint32_t BitmapOffset;  // kFixedSize
    uint32_t BitmapSize;

    static constexpr uint32_t kFixedSize = 56;
    static constexpr uint32_t kKeySize = 16;

    uint8_t* Bitmap() { return reinterpret_cast<uint8_t*>(this) + kFixedSize; }
    const uint8_t* Bitmap() const { return reinterpret_cast<const uint8_t*>(this) + kFixedSize; }
    uint64_t End() const { return Start + Length; }
    bool Contains(uint64_t cluster) const { return cluster >= Start && cluster - Start < Length; }

    // Bitmap bytes for a bit count: bytes rounded up to a multiple of 8;
    // 0x20000000 for counts above 0xFFFFFFF8.
    static uint32_t BitmapSizeFor(uint64_t bitCount);
    // Checks a row read from a table against its length: fixed fields,
    // bitmap offset and size inside the row, bit count, shift and counters
    // consistent. 0 or api::kNtCorruptTable.
    static Result Check(const void* row, uint32_t rowLength);
};
static_assert(sizeof(SmsAllocatorRegion1) == 56);
static_assert(offsetof(SmsAllocatorRegion1, Start) == 0);
static_assert(offsetof(SmsAllocatorRegion1, Length) == 8);
static_assert(offsetof(SmsAllocatorRegion1, RowSize) == 16);
static_assert(offsetof(SmsAllocatorRegion1, BitCount) == 20);
static_assert(offsetof(SmsAllocatorRegion1, Shift) == 24);
static_assert(offsetof(SmsAllocatorRegion1, FreeBits) == 28);
static_assert(offsetof(SmsAllocatorRegion1, LongestFirst) == 32);
static_assert(offsetof(SmsAllocatorRegion1, LongestLength) == 36);
static_assert(offsetof(SmsAllocatorRegion1, OwnerId) == 40);
static_assert(offsetof(SmsAllocatorRegion1, BitmapOffset) == 48);
static_assert(offsetof(SmsAllocatorRegion1, BitmapSize) == 52);

// The allocator summary: the first 16 bytes of its table's root data.
struct SmsAllocatorSummary1 {
    uint64_t TotalClusters;
    uint64_t FreeClusters;
};
static_assert(sizeof(SmsAllocatorSummary1) == 16);
static_assert(offsetof(SmsAllocatorSummary1, FreeClusters) == 8);

// Kind of a new region (CreateRegion).
inline constexpr int32_t kRefs1RegionAllocated = -1;
inline constexpr int32_t kRefs1RegionFree = 0;
inline constexpr int32_t kRefs1RegionFirstAllocated = 1;

// Undo kinds the allocator makes (REFS1_UNDO_OPERATION values).
inline constexpr uint32_t kRefs1UndoAllocPage = 1;
inline constexpr uint32_t kRefs1UndoAllocRun = 11;
inline constexpr uint32_t kRefs1UndoAllocCounters = 13;

// Payload of undo kind 13: the negated changes of the summary in bits.
struct SmsAllocCountersUndo1 {
    int32_t TotalBits;
    int32_t FreeBits;
    CmsAllocator* Allocator;
};
static_assert(sizeof(SmsAllocCountersUndo1) == 16);

// Payload of undo kind 11: the run handed out and the space reservation
// given back with it (ResrvUndo1 of refs1_fs.h: u64, allocator, u32 flags).
struct SmsAllocRunUndo1 {
    RANGE Run;
    uint64_t OwnerId;
    CmsAllocator* Allocator;
    uint64_t ReservationClusters;
    CmsAllocator* ReservationAllocator;
    uint32_t ReservationFlags;
    uint32_t Padding;
};
static_assert(sizeof(SmsAllocRunUndo1) == 56);
static_assert(offsetof(SmsAllocRunUndo1, ReservationClusters) == 32);

// The trim request: byte start, byte length (all ones: to the end of the
// volume), minimum run length in bytes.
struct VOZD_TRIM_RANGE {
    uint64_t Start;
    uint64_t Length;
    uint64_t MinimumLength;
};
static_assert(sizeof(VOZD_TRIM_RANGE) == 24);

// Allocator flags.
inline constexpr uint32_t kRefs1AllocPooled = 0x1;
inline constexpr uint32_t kRefs1AllocVolume = 0x2;
inline constexpr uint32_t kRefs1AllocSelfPaged = 0x4;  // its table's pages come from it

// Transaction-context flags the allocator reads and sets (besides the
// context's own lock flag and collapsing of top-level actions).
inline constexpr uint32_t kRefs1CtxVolumeAllocAction = 0x1000;
inline constexpr uint32_t kRefs1CtxNoRootPush = 0x40000;
inline constexpr uint32_t kRefs1CtxSingleUnit80000 = 0x80000;
inline constexpr uint32_t kRefs1CtxSingleUnit100000 = 0x100000;
inline constexpr uint32_t kRefs1CtxSecondReserve = 0x200000;
inline constexpr uint32_t kRefs1CtxReserved = 0x400000;
inline constexpr uint32_t kRefs1CtxNoTreeReservation = 0x800000;
inline constexpr uint32_t kRefs1CtxSecondReserveMask = 0x1200000;

// A table whose allocator could not make its first region.
inline constexpr uint32_t kRefs1BtAllocatorFailed = 0x20000;
// Pin flag handed on to the active expression.
inline constexpr uint32_t kRefs1PinToExpression = 0x8000;

// The schema entries of region rows.
inline constexpr uint32_t kRefs1VolumeRegionSchema = 0xE010;
inline constexpr uint32_t kRefs1TableRegionSchema = 6;

// ---- region arithmetic (no table involved) ----

// A run found in one region for a request.
struct SmsRegionRun1 {
    uint64_t Start;   // block
    uint64_t Length;  // blocks, cut to the request
};

// What a free-run walk over region rows sees: rows in key order. Next gives
// the next row (its bytes stay valid until the following call), or
// api::kNtNoMoreMatches at the end.
class CmsRegionSource1 {
public:
    virtual ~CmsRegionSource1() = default;
    virtual Result Next(const SmsAllocatorRegion1** row, uint32_t* length) = 0;
};

// What discards a run of blocks (the volume's DiscardClusters).
class CmsDiscardSink1 {
public:
    virtual ~CmsDiscardSink1() = default;
    virtual Result Discard(uint64_t start, uint64_t length) = 0;
};

// ---- the allocator ----

class CmsAllocator : public CmsReferenced {
public:
    // Reference count 1; the filtered view is built in place on the region
    // property of the container's schema table (entry 6), or none.
    CmsAllocator(CmsContainerBase* container, uint32_t granularityShift, CmsAllocator* parent,
                 uint32_t releaseThreshold, uint32_t unread, uint32_t minimumRunShift, bool volume);
    // Drops the allocator table and the container.
    ~CmsAllocator() override;
    // A pooled allocator releases its block instead of its memory.
    static void operator delete(CmsAllocator* allocator, std::destroying_delete_t);

    // The allocator table of a pooled allocator. No table is made in a
    // pooled block yet, so the table comes from the memory manager too.
    CmsBPlusTable1* ProduceAllocatorTable(CmsBPlusTable1* ownerTable, CmsContainerBase* container,
                                          const SmsSchemaAndProperty1* property, uint64_t ownerId,
                                          bool flag);
    // Drops the pooled block's reference.
    void ReleaseAllocator();

    // ownerTable null for the volume allocators, whose tables take their
    // pages from pageAllocator; a table allocator's table takes its pages
    // from the allocator itself.
    Result Init(CmsTrCtx1* ctx, CmsBPlusTable1* ownerTable, CmsAllocator* pageAllocator,
                uint64_t ownerId, const SmsBigIdentifier1* identifier, bool open);
    Result InitializeAllocatorSummary(CmsTrCtx1* ctx, bool open);
    Result CommitAllocatorSummary(CmsTrCtx1* ctx);

    // kind: kRefs1Region…
    Result CreateRegion(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId, int32_t kind);
    Result DeleteRegion(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId);
    Result DeleteAllRegions(CmsTrCtx1* ctx);

    Result LockTableAllocator(CmsTrCtx1* ctx);
    void UnlockTableAllocator(CmsTrCtx1* ctx);
    Result TryMigrateTableAllocatorLock(CmsTrCtx1* ctx, SmsPage1* page);

    // request.Start is the hint (0: the next hint). page: the metadata page
    // to copy to the new place (or null); child: the allocator asking.
    Result AllocateLcns(CmsTrCtx1* ctx, RANGE* out, const RANGE& request, uint64_t ownerId,
                        bool contiguous, SmsPage1* page, CmsAllocator* child);
    Result AllocateFreeSimple(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId, bool allocate,
                              bool releaseAllowed, SmsCheckpointContext1* checkpoint);
    Result FreeLcns(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId,
                    SmsCheckpointContext1* checkpoint);
    Result PreCowForFree(CmsTrCtx1* ctx, const RANGE& range);
    Result IsAnyAllocated(CmsTrCtx1* ctx, const RANGE& range, bool askParent, bool* out);
    Result MarkLcnsAllocated(CmsTrCtx1* ctx, const RANGE& range);
    Result AllocateReservedLcns(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId);
    Result AllocateRange(CmsTrCtx1* ctx, const RANGE& range, uint64_t ownerId);

    Result PersistFilteredView(CmsTrCtx1* ctx);
    Result PurgeFilteredView(CmsTrCtx1* ctx);
    uint64_t AdditionalReservationForTreeUpdate();

    // Volume clusters (64 KiB) of the range, one bit each, set when any of
    // their blocks is allocated; the caller clears the bitmap first.
    Result SetAllocatedLcnBitmap(CmsTrCtx1* ctx, uint8_t* bitmap, const RANGE& range);
    // Discards free runs of at least the minimum (and a last run of any
    // length), never blocks freed since either of the last two checkpoints.
    Result TrimFreeBlocks(CmsTrCtx1* ctx, const VOZD_TRIM_RANGE& trim, uint64_t* trimmedBytes);
    Result SieveFreeBlocks(CmsTrCtx1* ctx, void* file, uint64_t minimumRun, uint64_t* count);

    // Undo of the records this allocator made (called by the transaction's
    // abort with the record's payload).
    static Result UndoCounters(CmsTrCtx1* ctx, const SmsAllocCountersUndo1& payload);
    static Result UndoAllocation(CmsTrCtx1* ctx, const SmsAllocRunUndo1& payload);

    // ---- region arithmetic, shared by the operations above and the tests ----

    // Lays out a new region row in row (RowSize bytes of it, zeroed by the
    // caller or not). kind: kRefs1Region…
    static void FormatRegion(SmsAllocatorRegion1* row, const RANGE& range, uint32_t shift,
                             uint64_t ownerId, int32_t kind);
    // Sets (allocate) or clears bits [first, first + count) and keeps the
    // free count and the longest free run.
    static void ChangeRegionBits(SmsAllocatorRegion1* row, uint32_t first, uint32_t count,
                                 bool allocate);
    static void UpdateLongestRun(SmsAllocatorRegion1* row);
    // The run a search takes in one region whose bitmap is `bits` (the row's
    // own or a masked copy): from the hint's bit when the hint is inside,
    // else from bit 0; contiguous requests want at least request >>
    // minimumRunShift blocks, at the start bit or at the longest run.
    static bool FindRunInRegion(const SmsAllocatorRegion1& row, const uint8_t* bits, uint64_t hint,
                                uint64_t requestLength, bool contiguous, uint32_t minimumRunShift,
                                SmsRegionRun1* run);
    // Parent units to ask for when a search found nothing: 4 % of total in
    // parent units, between 1 and 8; one unit when singleUnit.
    static uint32_t ParentUnitsToRequest(uint64_t totalClusters, uint32_t parentShift,
                                         bool singleUnit);
    // The tree-update rule: P pages, H depth, *reserved R; returns what to
    // add (rounded up to the granularity) and adds it to *reserved.
    static uint64_t TreeUpdateReservation(uint64_t pages, uint32_t depth, uint64_t* reserved,
                                          uint64_t granularity);
    // Whether any bit for blocks [start, start + length) of the region is
    // set (clipped to the region).
    static bool RegionHasAllocated(const SmsAllocatorRegion1& row, uint64_t start, uint64_t length);
    // Marks a region's allocated blocks in a volume-cluster bitmap for the
    // volume clusters [first, first + count). False when the region reaches
    // past the range's end.
    static bool MarkRegionInVolumeBitmap(const SmsAllocatorRegion1& row, uint8_t* bitmap,
                                         uint64_t first, uint64_t count);
    // The trim walk from block `start` below `end` (UINT64_MAX: no end) over
    // rows in key order: free runs of at least `minimum` blocks are
    // discarded, a last run whatever its length; *trimmed counts blocks.
    // mask, when given, masks each row's bitmap copy (recently freed blocks
    // count as allocated).
    using MaskFn = void (*)(void* argument, const SmsAllocatorRegion1& row, uint8_t* bits);
    static Result TrimRegions(CmsRegionSource1* rows, CmsDiscardSink1* sink, uint64_t start,
                              uint64_t end, uint64_t minimum, MaskFn mask, void* maskArgument,
                              uint64_t* trimmed, api::IBaseMemoryManager* mm);
    // Positions in free runs of at least n bits, the counter running across
    // regions.
    static Result SieveRegions(CmsRegionSource1* rows, uint64_t n, uint64_t* count);

    // ---- what other parts read ----
    uint32_t Granularity() const { return m_granularity; }
    uint32_t GranularityShift() const { return m_granularityShift; }
    uint32_t ReleaseThreshold() const { return m_releaseThreshold; }
    uint32_t MinimumRunShift() const { return m_minimumRunShift; }
    const SmsAllocatorSummary1& Summary() const { return m_summary; }
    CmsAllocator* Parent() const { return m_parent; }
    CmsBPlusTable1* OwnerTable() const { return m_ownerTable; }
    CmsBPlusTable1* AllocatorTable() const { return m_allocatorTable; }
    CmsContainerBase* Container() const { return m_container; }
    CmsTable1* CurrentView() const { return m_currentView; }
    CmsAvlTable1* FilteredView() { return &m_filteredView; }
    uint64_t NextHint() const { return m_nextHint; }
    uint64_t WrapHint() const { return m_wrapHint; }
    uint64_t& TreeUpdateReservation() { return m_treeUpdateReservation; }
    uint32_t LockCount() const { return m_lockCount; }
    uint32_t Flags() const { return m_flags; }
    bool IsVolumeAllocator() const { return (m_flags & kRefs1AllocVolume) != 0; }
    bool IsPooled() const { return (m_flags & kRefs1AllocPooled) != 0; }
    // Set by CmsBPlusTable1::ProduceAllocator, which built this in a block.
    void SetPooled(CmsReferenced* block) {
        m_flags |= kRefs1AllocPooled;
        m_poolBlock = block;
    }
    CFileSystemRefs1* Volume() const;

protected:
    // Lock slots of the transaction context: table allocators, volume.
    static constexpr uint32_t kTableLockSlot = 0;
    static constexpr uint32_t kVolumeLockSlot = 1;

    // The medium allocator answers for all three volume allocators.
    CmsAllocator* LockOwner();
    bool IsLargeAllocator() const;
    bool IsMediumAllocator() const;
    // The region row holding the cluster in view, copied.
    Result FindRegion(CmsTrCtx1* ctx, CmsTable1* view, uint64_t cluster,
                      refs1_alloc::RegionBuffer* out);
    Result WriteRegion(CmsTrCtx1* ctx, CmsTable1* view, const refs1_alloc::RegionBuffer& region);
    Result InsertRegion(CmsTrCtx1* ctx, CmsTable1* view, const refs1_alloc::RegionBuffer& region,
                        uint32_t splitPercent);
    // Formats a kind-13 record of the summary change (in bits).
    Result RecordCounters(CmsTrCtx1* ctx, SmsUndoRecord1* record, int64_t totalBits,
                          int64_t freeBits);
    // A wholly free region goes back to the parent; a failure leaves it
    // in place, wholly free.
    void ReleaseRegion(CmsTrCtx1* ctx, refs1_alloc::RegionBuffer* region, uint64_t ownerId);
    // Its own table names it as page allocator without a counted reference.
    void DropSelfReference();
    // Pins the region row of the cluster for writing (copies its page now).
    Result PrepareRegionPage(CmsTrCtx1* ctx, uint64_t cluster);
    // Sets the bits of blocks freed since either of the last two
    // checkpoints.
    void MaskRecentlyFreed(CmsTrCtx1* ctx, SmsAllocatorRegion1* row);
    // One search pass (refs1_alloc_search.cpp).
    Result SearchPass(CmsTrCtx1* ctx, const RANGE& request, bool contiguous, uint64_t limit,
                      RANGE* out, bool* found, bool* limited);
    Result TryRegion(CmsTrCtx1* ctx, const refs1_alloc::RegionBuffer& region, bool fromTable,
                     const RANGE& request, bool contiguous, RANGE* out, bool* found);
    Result GrowFromParent(CmsTrCtx1* ctx, uint64_t ownerId);
    Result CopyPageToRun(CmsTrCtx1* ctx, SmsPage1* page, const RANGE& run);

    CmsContainerBase* m_container;
    uint32_t m_granularity;
    uint32_t m_granularityShift;
    uint32_t m_releaseThreshold;
    SmsAllocatorSummary1 m_summary;
    uint32_t m_minimumRunShift;
    uint32_t m_unread;
    CmsBPlusTable1* m_ownerTable;
    CmsAllocator* m_parent;
    CmsBPlusTable1* m_allocatorTable;  // referenced
    CmsAvlTable1 m_filteredView;
    CmsTable1* m_currentView;
    uint64_t m_nextHint;
    uint64_t m_wrapHint;
    uint64_t m_treeUpdateReservation;
    uint32_t m_lockCount;
    uint32_t m_flags;
    CmsReferenced* m_poolBlock;
};

}  // namespace VOZD
