// The allocators of the ReFS 3.x volume. Each keeps its free space in a B+
// table of allocation regions (a bitmap row per region, or in the global
// allocator's hybrid table also range rows that are wholly free or wholly
// allocated), a summary in the table's root data, and an in-memory filtered
// view holding the rows being changed until they are written back. The two
// child allocators (container and small) hand out metadata pages from a
// batch of cached runs; the global allocator (refs3_global.h) owns every
// cluster of the volume. Every call the engine makes of an allocator is
// virtual, so the global allocator and test doubles can stand behind it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// The storage tier an allocation asks for.
enum TIER_MEDIA_TYPE : uint32_t {
    TierMediaAny = 0,
    TierMediaHdd = 1,
    TierMediaSsd = 2,
};

// ---- request flags of AllocateLcns ----
// Reservation only: no clusters are searched; the answer is [0, length).
inline constexpr uint32_t kRefs3AllocUnbacked = 0x1;
inline constexpr uint32_t kRefs3AllocNoTierFallback = 0x2;
inline constexpr uint32_t kRefs3AllocMetadata = 0x4;
inline constexpr uint32_t kRefs3AllocContiguous = 0x8;
inline constexpr uint32_t kRefs3AllocNoTranslate = 0x10;
inline constexpr uint32_t kRefs3AllocFromReserved = 0x20;
inline constexpr uint32_t kRefs3AllocSpecialTable = 0x80;  // tables flagged 0x4000000
inline constexpr uint32_t kRefs3AllocIntegrityStream = 0x100;
// The core's flag byte while a new volume's allocators are set up: a child
// allocator that runs dry grows from its parent.
inline constexpr uint8_t kRefs3CoreInitAllocators = 0x80;
// Transaction flags under which a child allocator takes no batch.
inline constexpr uint32_t kRefs3AllocNoBatchCtxFlags = 0x40380040;

// ---- allocator flags ----
inline constexpr uint32_t kRefs3AllocatorViewInUse = 0x1;
inline constexpr uint32_t kRefs3AllocatorContainer = 0x4;
inline constexpr uint32_t kRefs3AllocatorGlobal = 0x8;
// An allocator that marks the transaction while it allocates (the global).
inline constexpr uint32_t kRefs3AllocatorMarksTransaction = 0x8;
inline constexpr uint32_t kRefs3AllocatorCheckingRecent = 0x10;
inline constexpr uint32_t kRefs3AllocatorOptimizing = 0x40;
inline constexpr uint32_t kRefs3AllocatorRebuildSummary = 0x80;

// ---- fixed sizes ----
// At most this many runs answer one allocation.
inline constexpr uint32_t kRefs3MaxAllocationRuns = 4;
inline constexpr uint32_t kRefs3CachedRunSlots = 16;
// The largest batch a child allocator takes at once.
inline constexpr uint32_t kRefs3BatchClusters = 255;
// Allocations nested in one transaction (the ninth is refused).
inline constexpr uint32_t kRefs3MaxNestedAllocations = 8;
inline constexpr uint32_t kRefs3AllocatorSummaryBytes = 184;
// The schema of the allocator tables and the tables of the three allocators.
inline constexpr uint32_t kRefs3AllocatorTableSchema = 0xE010;
inline constexpr uint32_t kRefs3SmallAllocatorTable = 32;
inline constexpr uint32_t kRefs3GlobalAllocatorTable = 33;
inline constexpr uint32_t kRefs3ContainerAllocatorTable = 34;
// Table flags the allocators give their tables.
inline constexpr uint32_t kRefs3AllocatorTableFlags = 0x1060000;
inline constexpr uint32_t kRefs3ContainerAllocatorTableFlags = 0x9060000;

// ---- the region row ----
inline constexpr uint16_t kRefs3RegionBitmap = 0x1;
inline constexpr uint16_t kRefs3RegionRange = 0x2;
inline constexpr uint16_t kRefs3RegionReserved = 0x4;
inline constexpr uint16_t kRefs3RegionDirty = 0x8;       // in the view only
inline constexpr uint16_t kRefs3RegionExhausted = 0x10;  // in memory only
inline constexpr uint16_t kRefs3RegionMemoryOnly = kRefs3RegionDirty | kRefs3RegionExhausted;
inline constexpr uint64_t kRefs3RegionMaxLength = 0xFFFFFFFF;
inline constexpr uint8_t kRefs3RegionBitmapOffset = 24;

// One allocation region, the value of a row of an allocator table (and of
// the integrity-state table); its key is the first 16 bytes, compared as a
// range. A bitmap row's bitmap follows (bit set = allocated).
struct SmsAllocationRegion {
    uint64_t Start;
    uint64_t Length;     // 1 to 0xFFFFFFFF
    uint16_t FreeCount;  // bitmap: clear bits; range: 0 allocated, else free
    uint16_t Flags;      // kRefs3Region…
    uint8_t BitmapOffset;
    uint8_t One;     // 1
    uint16_t Stamp;  // checkpoint number + 1 when made or last given frees

    bool IsBitmap() const { return (Flags & kRefs3RegionBitmap) != 0; }
    bool IsRange() const { return (Flags & kRefs3RegionBitmap) == 0; }
    uint64_t End() const { return Start + Length; }
    // The row's free clusters (a free range row: its length).
    uint64_t FreeClusters() const { return IsBitmap() ? FreeCount : (FreeCount != 0 ? Length : 0); }
    uint8_t* Bitmap() { return reinterpret_cast<uint8_t*>(this) + BitmapOffset; }
    const uint8_t* Bitmap() const { return reinterpret_cast<const uint8_t*>(this) + BitmapOffset; }
};
static_assert(sizeof(SmsAllocationRegion) == 24);
static_assert(offsetof(SmsAllocationRegion, Length) == 8);
static_assert(offsetof(SmsAllocationRegion, FreeCount) == 16);
static_assert(offsetof(SmsAllocationRegion, Flags) == 18);
static_assert(offsetof(SmsAllocationRegion, BitmapOffset) == 20);
static_assert(offsetof(SmsAllocationRegion, One) == 21);
static_assert(offsetof(SmsAllocationRegion, Stamp) == 22);

// Bitmap bytes of a region of `length` clusters: a byte per 8 clusters,
// rounded up to 8 bytes (0x20000000 above 0xFFFFFFF8 clusters).
inline uint64_t RegionBitmapBytes(uint64_t length) {
    if (length > 0xFFFFFFF8ull) {
        return 0x20000000ull;
    }
    return (((length + 7) / 8) + 7) & ~uint64_t{7};
}
// The free count a range row of `length` free clusters stores.
inline uint16_t RangeRowFreeCount(uint64_t length) {
    return length > 0xFFFE ? uint16_t{0xFFFF} : uint16_t(length);
}

// The allocator summary: the allocator table's root data, 184 bytes, loaded
// whole and written back whole; the bytes the allocator does not use are
// kept as read.
struct SmsAllocatorSummary {
    uint64_t Word0;
    uint64_t TotalClusters;
    uint64_t FreeClusters;
    uint64_t ReservedClusters;  // global: set aside by reservation-only requests
    uint64_t MetadataClusters;  // global: handed out for metadata
    uint8_t Rest[144];
};
static_assert(sizeof(SmsAllocatorSummary) == kRefs3AllocatorSummaryBytes);
static_assert(offsetof(SmsAllocatorSummary, TotalClusters) == 8);
static_assert(offsetof(SmsAllocatorSummary, FreeClusters) == 16);
static_assert(offsetof(SmsAllocatorSummary, ReservedClusters) == 24);
static_assert(offsetof(SmsAllocatorSummary, MetadataClusters) == 32);

// Reservation words of the allocation undo record.
inline constexpr uint32_t kRefs3AllocUndoFirstPool = 0x100;
inline constexpr uint32_t kRefs3AllocUndoFromReserved = 0x400;
inline constexpr uint32_t kRefs3AllocUndoToReserved = 0x800;
inline constexpr uint32_t kRefs3AllocUndoSecondPool = 0x4000;

// Payload of undo 11 (an allocation): abort gives the runs back.
struct SmsAllocationUndo {
    RANGE Runs[kRefs3MaxAllocationRuns];
    uint8_t NoTranslate;      // request flag 0x10
    uint8_t ContainerFlag;    // request flag 0x80
    uint8_t MetadataCounted;  // the total went to the summary's metadata count
    uint8_t ReservationOnly;  // request flag 0x1
    uint32_t Reserved;
    CmsAllocatorBase* Allocator;
    uint64_t Total;
    uint32_t ReservationWord;  // kRefs3AllocUndo…
    uint32_t Reserved2;
};
static_assert(sizeof(void*) != 8 || sizeof(SmsAllocationUndo) == 96);

// Payload of undo 13: the negated changes of the summary's counters.
struct SmsRegionCountersUndo {
    int64_t TotalDelta;
    int64_t FreeDelta;
    CmsAllocatorBase* Allocator;
};
static_assert(sizeof(void*) != 8 || sizeof(SmsRegionCountersUndo) == 24);

// ---- the working state of one allocation ----
// Pass flags.
inline constexpr uint8_t kRefs3AllocStateAction = 0x1;      // a top-level action was begun
inline constexpr uint8_t kRefs3AllocStateGuard = 0x2;       // this call set the guard
inline constexpr uint8_t kRefs3AllocStateSecondPass = 0x4;  // the search wrapped to 0
inline constexpr uint8_t kRefs3AllocStateCheckClear = 0x8;  // allocate only clear bits
// Window flags.
inline constexpr uint8_t kRefs3AllocStateFromCache = 0x1;   // served from cached runs
inline constexpr uint8_t kRefs3AllocStateSameRegion = 0x2;  // searching one row copy again
inline constexpr uint8_t kRefs3AllocStateBatch = 0x4;       // this call switched the view on
// Result flags.
inline constexpr uint8_t kRefs3AllocStateUnaligned = 0x1;  // a run not a multiple of N
inline constexpr uint8_t kRefs3AllocStateMetadata = 0x2;
inline constexpr uint8_t kRefs3AllocStateReservationLeft = 0x4;  // global: the caller settles it

struct SmsAllocLocalState {
    uint8_t PassFlags;
    uint8_t StrategyFlags;
    uint8_t WindowFlags;
    uint8_t ResultFlags;
    uint64_t WrapLimit;
    uint64_t Position;
    RANGE HintRun;
    RANGE Window;
    RANGE LastViewRow;
    RANGE CurrentRow;
    SmsQuickIndex Quick;
    CmsRangeMap* UsableRanges;  // global allocator, made on demand
    // The reservation record of the request (clusters and flags, settled
    // through the volume's ProcessReservationUndo).
    uint64_t ReservationClusters;
    uint32_t ReservationFlags;
};

// ---- free functions on runs ----
// Whether a's start lies in b, or a starts before b and reaches past b's
// start.
bool AreRangesOverlapping(const RANGE& a, const RANGE& b);
// Takes from r's front everything up to the end of upto.
void ConsumeToEndOfRange(RANGE* r, const RANGE& upto);
// Takes sub's length off r's front; the end of sub (see the source for the
// short cases).
uint64_t ConsumeRange(RANGE* r, const RANGE& sub, bool strict);

// Sets the rows of the undo dispatch the allocators own: 11 (an
// allocation: abort frees its runs) and 13 (region counters: abort adds the
// negated changes back).
void Refs3InstallAllocatorUndoHandlers();

class CmsAllocatorBase : public CmsReferenced {
public:
    // regionGranularity: clusters in 64 MiB; tableAllocationSize: clusters
    // per metadata page.
    CmsAllocatorBase(api::IBaseMemoryManager* mm, CmsAllocatorBase* parent, bool container,
                     bool global, uint64_t regionGranularity, uint32_t tableAllocationSize);
    ~CmsAllocatorBase() override;

    // ---- virtual operations, in slot order ----
    // Writes the view's dirty rows to the table (twice over, for rows that
    // became dirty meanwhile); a row too large asks SplitRegion.
    virtual Result PersistFilteredView(CmsTrCtx* ctx);
    // Base: kErrNotSupported (the row stays dirty).
    virtual Result SplitRegion(CmsTrCtx* ctx, CmsTable* view, SmsAllocationRegion* row,
                               uint64_t lcn);
    // Range rows are the global allocator's: base answers kNtNotSupported.
    virtual Result AllocateFreeRangeRegion(CmsTrCtx* ctx, RANGE* range, bool wholeRegion,
                                           SmsAllocationRegion* region, const CmsKey* key,
                                           bool allocate, bool keepBits, SmsAllocLocalState* state);
    // Up to four runs {start, length} for request {start hint, count}, in
    // order; unused runs have length 0. The child search with cached runs.
    // kNtDiskFull when no run is found (never success with no runs).
    virtual Result AllocateLcns(CmsTrCtx* ctx, RANGE runs[kRefs3MaxAllocationRuns],
                                const RANGE& request, uint32_t flags, TIER_MEDIA_TYPE tier,
                                uint64_t* hint);
    // Frees `count` ranges, each part in its own step. The ranges are in
    // the form AllocateLcns hands runs out (container clusters for the
    // small allocator, real ones for the container allocator).
    virtual Result FreeLcns(CmsTrCtx* ctx, const RANGE* ranges, uint32_t count, uint32_t flag,
                            SmsCheckpointContext* checkpoint, SmsQuickIndex* quick);
    // Allocates or frees *range in the rows (the view when in use): one row,
    // or every row it covers with wholeRegions; *range's length becomes the
    // clusters done.
    virtual Result AllocateFreeSimple(CmsTrCtx* ctx, RANGE* range, bool allocate, bool wholeRegions,
                                      bool deallocate, SmsCheckpointContext* checkpoint,
                                      SmsAllocationRegion* region, bool keepBits,
                                      SmsAllocLocalState* state);
    // Whether any cluster of the range is allocated.
    virtual Result IsAnyAllocated(CmsTrCtx* ctx, const RANGE& range, bool* answer, uint32_t flag1,
                                  uint32_t flag2);
    // Sets *touched when the range touches clusters freed since the last
    // checkpoint (the only check the engine asks of it).
    virtual Result CheckValidAllocationRanges(CmsTrCtx* ctx, const RANGE& range, CmsRangeMap* map,
                                              bool* touched);
    // Takes exactly the range; kNtAlreadyCommitted when part of it is
    // allocated (nothing changes).
    virtual Result AllocateRange(CmsTrCtx* ctx, const RANGE& range, uint32_t flags);
    // Free and reserved clusters, as the summary holds them.
    virtual uint64_t GetFreeClusterCount() const { return m_summary.FreeClusters; }
    virtual uint64_t& ReservedClusterCount() { return m_summary.ReservedClusters; }

    // ---- set-up ----
    // Makes the allocator table over the composite (schema: the given one,
    // else the built-in allocator-table schema) and creates (open false) or
    // opens its index with pageAllocator for its pages; opening loads the
    // summary. kErrNoMemory.
    Result InitializeAllocator(CmsTrCtx* ctx, CmsCompositeBase* composite,
                               CmsAllocatorBase* pageAllocator, const SmsSchemaAndProperty* schema,
                               uint32_t tableNumber, const SmsBigIdentifier* identifier, bool open,
                               TIER_MEDIA_TYPE media);
    // load: copies the 184-byte root data into the summary
    // (kNtFileCorrupt when shorter). Empties the cached runs.
    Result InitializeAllocatorSummary(CmsTrCtx* ctx, bool load);
    // Breaks the allocator's hold on its table and the table's on it. An
    // allocator that serves its own table's pages is kept alive by that
    // table: its owner calls Teardown before the last Release (the
    // destructor does it for the others).
    void Teardown();
    // The built-in allocator-table schema (range keys, 184 bytes of root data).
    static const SmsSchemaAndProperty* DefaultTableSchema();

    // ---- the table lock: the tree is entered once per transaction ----
    Result LockTableAllocator(CmsTrCtx* ctx);
    void UnlockTableAllocator(CmsTrCtx* ctx);

    // ---- rows ----
    // Allocates or frees the part of *range inside the bitmap region (the
    // range moves past that part).
    // checkClear: allocates only when every bit is clear, else does nothing.
    // done (may be null): the clusters whose state changed.
    Result AllocateFreeBitmapRegion(CmsTrCtx* ctx, SmsAllocationRegion* region, RANGE* range,
                                    bool allocate, bool keepBits, bool checkClear,
                                    uint64_t* done = nullptr);
    // Ends an allocation: persists and purges a view this call switched on,
    // commits or aborts the action, formats or frees the undo record and
    // settles the reservation.
    Result FormatUndo(CmsTrCtx* ctx, RANGE runs[kRefs3MaxAllocationRuns], SmsAllocLocalState* state,
                      SmsUndoRecord* undo, SmsTopLevelAction* action, Result status, uint32_t flags,
                      bool viewSwitchedOn);
    // Deletes every row of the view.
    Result PurgeFilteredView(CmsTrCtx* ctx);
    // The row holding the range's start, from the view (unless tableOnly or
    // the view is off) or the table, copied into row; its bitmap and the
    // start's bit in it. kNtNotFound.
    Result FindRegionContainingRange(CmsTrCtx* ctx, const RANGE& range,
                                     SmsAllocationRegion** region, uint8_t** bitmap,
                                     uint64_t* bitOffset, CmsRowWithBuffer* row, bool tableOnly,
                                     bool* foundInView);
    // Allocates each still-free cluster of the range.
    Result MarkLcnsAllocated(CmsTrCtx* ctx, const RANGE& range);

    // ---- checks against the volume's maps: with `out` only whether
    // anything meets the range; else the bits (from the range's start) are
    // set in bitmap. deleteFrom: the intersections are deleted from it. ----
    Result CheckValidRangeMap(CmsTrCtx* ctx, const RANGE& range, CmsRangeMap* map,
                              CmsRangeMap* deleteFrom, bool* out, uint8_t* bitmap);
    Result CheckReservedRanges(CmsTrCtx* ctx, const RANGE& range, CmsRangeMap* deleteFrom,
                               bool* out, uint8_t* bitmap);
    // set false clears the bits instead.
    Result CheckRecentlyDeallocated(CmsTrCtx* ctx, const RANGE& range, CmsRangeMap* deleteFrom,
                                    bool* out, uint8_t* bitmap, bool enabled, bool set);
    Result CheckValidAllocationRanges(CmsTrCtx* ctx, const RANGE& range, CmsRangeMap* deleteFrom,
                                      bool checkRecent, bool checkReserved, bool* out,
                                      uint8_t* bitmap);

    // A new empty view table (null when memory runs out).
    static CmsAvlTable* NewFilteredAvlView(api::IBaseMemoryManager* mm);

    // Pins newTuple as a new page in a view of the page's table, copies the
    // page body after the header, links the new page as the successor of the
    // old one and records undo operation 1. On failure the old page's write
    // pending mark is cleared and nothing is linked.
    Result AllocateAndCopy(CmsTrCtx* ctx, LcnTuple* newTuple, SmsPage* page);
    // Copies now the allocator pages that hold the rows of ranges to be
    // freed at checkpoint.
    Result PreCowForFree(CmsTrCtx* ctx, const RANGE* ranges, uint32_t count);
    // Writes the summary into the table's root data (checkpoint); nothing on
    // a read-only volume or when the summary did not change.
    Result CommitAllocatorSummary(CmsTrCtx* ctx);

    // ---- the child search ----
    // The first free run of a bitmap region from the request's position, at
    // most the request's length (empty when none).
    Result AllocateLcnsFromRegion(CmsTrCtx* ctx, SmsAllocationRegion* region, const RANGE& request,
                                  RANGE* out, SmsAllocLocalState* state);
    // Frees a run in the form the allocator hands runs out (container
    // clusters for the small allocator), container by container.
    Result FreeHandedOut(CmsTrCtx* ctx, RANGE run);
    // Gives back the cached runs not handed out and empties the cache.
    Result FreePreAllocatedLcns(CmsTrCtx* ctx);
    // The first row at or after the LCN with free clusters (wrapping once to
    // 0), into row; kNtDiskFull when none.
    Result SearchRegionFromLcn(CmsTrCtx* ctx, uint64_t lcn, CmsMatchAllCursor* cursor,
                               CmsRowWithBuffer* row);
    // Sets the bits of the region's clusters outside the range.
    static void MaskOutRangeExceedingBounds(const RANGE& range, const SmsAllocationRegion* region,
                                            uint8_t* bitmap);

    // ---- state ----
    // The summary must be written back at the next checkpoint.
    void MarkSummaryChanged() { m_summaryChanged = true; }
    bool SummaryChanged() const { return m_summaryChanged; }
    SmsAllocatorSummary& Summary() { return m_summary; }
    // Adds to the summary's counters and marks it changed.
    void AdjustCounters(int64_t total, int64_t free);
    // The volume's checkpoint number + 1 in 16 bits (a region's stamp).
    uint16_t CurrentStamp(CmsTrCtx* ctx) const;
    const SmsAllocatorSummary& Summary() const { return m_summary; }

    CmsAllocatorBase* GetParent() const { return m_parent; }
    uint64_t GetRegionClusters() const { return m_regionClusters; }
    uint64_t GetRegionGranularity() const { return m_regionClusters; }
    uint32_t GetClustersPerPage() const { return m_clustersPerPage; }
    uint32_t GetTableAllocationSize() const { return m_clustersPerPage; }
    // The clusters of the volume (the volume's count when not set).
    uint64_t GetClusterCount() const { return m_clusterCount; }
    void SetClusterCount(uint64_t count) { m_clusterCount = count; }
    uint32_t GetAllocatorFlags() const { return m_allocatorFlags; }
    void SetAllocatorFlags(uint32_t flags) { m_allocatorFlags = flags; }
    bool IsGlobal() const { return (m_allocatorFlags & kRefs3AllocatorGlobal) != 0; }
    bool IsContainerAllocator() const { return (m_allocatorFlags & kRefs3AllocatorContainer) != 0; }
    bool IsViewInUse() const { return (m_allocatorFlags & kRefs3AllocatorViewInUse) != 0; }
    // 1 global, 2 container, 0 small.
    uint32_t KindIndex() const { return IsGlobal() ? 1 : (IsContainerAllocator() ? 2 : 0); }
    TIER_MEDIA_TYPE GetMedia() const { return m_media; }
    // The table the allocator keeps its regions in (none until built).
    CmsBPlusTable* GetTable() const { return m_table; }
    void SetTable(CmsBPlusTable* table) { m_table = table; }
    CmsAvlTable& FilteredView() { return m_view; }
    uint64_t GetNextHint() const { return m_nextHint; }
    void SetNextHint(uint64_t hint) { m_nextHint = hint; }

    // Cached runs (child allocators).
    const RANGE* CachedRuns() const { return m_cachedRuns; }
    uint32_t CachedRunCount() const { return m_cachedRunCount; }
    uint32_t CachedClusters() const { return m_cachedClusters; }
    uint32_t CachedConsumed() const { return m_cachedConsumed; }
    void EmptyCachedRuns();

    // The volume's maps the checks read (not owned; null: none): the
    // reserved ranges, the recently freed ranges of this allocator's side
    // (container form, up to five: the checkpoints' four and the trim
    // queue) and the regions to optimise.
    void SetReservedRangeMap(CmsRangeMap* map) { m_reservedRanges = map; }
    CmsRangeMap* GetReservedRangeMap() const { return m_reservedRanges; }
    static constexpr uint32_t kRecentlyFreedMaps = 5;
    static constexpr uint32_t kTrimQueueSlot = 4;
    void SetRecentlyFreedMap(uint32_t index, CmsContainerRangeMap* map) {
        if (index < kRecentlyFreedMaps) {
            m_recentlyFreed[index] = map;
        }
    }
    CmsContainerRangeMap* GetRecentlyFreedMap(uint32_t index) const {
        return index < kRecentlyFreedMaps ? m_recentlyFreed[index] : nullptr;
    }
    void SetRegionsToOptimize(CmsRangeMap* map) { m_regionsToOptimize = map; }
    CmsRangeMap* GetRegionsToOptimize() const { return m_regionsToOptimize; }

    // The clusters of the volume the allocator works in.
    uint64_t VolumeClusters(CmsTrCtx* ctx) const;

protected:
    // Hands out `length` clusters of the cached runs after the consumed
    // ones, into runs (at most four); the clusters placed.
    uint64_t FillFromCachedRuns(uint64_t skip, uint64_t length,
                                RANGE runs[kRefs3MaxAllocationRuns]) const;
    // The form a run taken from the rows is handed out in (container
    // clusters for the small allocator); the run is cut to what the form
    // covers and the rest given back.
    Result ToHandedOut(CmsTrCtx* ctx, RANGE* run, RANGE* handed);
    // Runs aligned to N first after an unaligned run was taken.
    void ReorderCachedRuns();
    // The child search of one batch (or request).
    Result SearchChild(CmsTrCtx* ctx, SmsAllocLocalState* state, const RANGE& request,
                       uint64_t length, uint32_t flags, TIER_MEDIA_TYPE tier);
    // Takes the run [start, length) of row in the view (the row copied in
    // first when it came from the table).
    Result TakeRunInView(CmsTrCtx* ctx, const SmsAllocationRegion* row, RANGE run,
                         SmsAllocLocalState* state);
    // Grows from the parent (a new volume's allocators being set up).
    Result GrowFromParent(CmsTrCtx* ctx, uint64_t missing, uint32_t flags, TIER_MEDIA_TYPE tier);
    // The view on for one step when it is off; true when this call did it.
    bool SwitchViewOn();
    // Persists (on success) and purges a view a step switched on.
    Result EndViewStep(CmsTrCtx* ctx, bool switchedOn, Result status);
    // Copies the table row holding lcn into the view when the view lacks it.
    Result PopulateViewRow(CmsTrCtx* ctx, uint64_t lcn);
    // Pins the row holding lcn for writing in the view or table.
    Result PinRowForWrite(CmsTrCtx* ctx, uint64_t lcn, CmsRow* row, SmsLookupStack* stack,
                          bool inView);

    CmsAllocatorBase* m_parent;
    uint64_t m_regionClusters;
    uint32_t m_clustersPerPage;
    TIER_MEDIA_TYPE m_media = TierMediaAny;
    uint32_t m_allocatorFlags = 0;
    SmsAllocatorSummary m_summary{};
    RANGE m_cachedRuns[kRefs3CachedRunSlots] = {};
    // Set while the cache goes back: allocations meanwhile take no batch.
    bool m_givingBatchBack = false;
    uint32_t m_cachedClusters = 0;
    uint32_t m_cachedConsumed = 0;
    uint32_t m_cachedRunCount = 0;
    uint64_t m_clusterCount = 0;
    CmsBPlusTable* m_table = nullptr;
    CmsAvlTable m_view;
    uint64_t m_nextHint = 0;
    bool m_summaryChanged = false;
    // The lock: the transaction holding it and the nesting count.
    CmsTrCtx* m_lockHolder = nullptr;
    uint32_t m_lockCount = 0;
    // Allocations running in this allocator (nested ones included).
    uint32_t m_nestedAllocations = 0;
    CmsRangeMap* m_reservedRanges = nullptr;
    CmsContainerRangeMap* m_recentlyFreed[kRecentlyFreedMaps] = {};
    CmsRangeMap* m_regionsToOptimize = nullptr;
};

}  // namespace VOZD
