// The global (medium) allocator: owns every cluster of the volume. Its table
// is a hybrid of range rows and bitmap rows, a stretch without a row being
// wholly allocated; its filtered view is always on, so every row it searches
// or changes is first copied there, with clusters freed since the last
// completed checkpoints masked as allocated, and written back at checkpoint.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_strategy.h"

namespace VOZD {

struct SmsContainer;
struct SmsContainerRangeMapListHead;

// The reservation-only length is capped here.
inline constexpr uint64_t kRefs3GlobalMaxReserveOnly = 0x7FFFFFFF;
// A view of more rows than this is purged once it has been written back.
inline constexpr uint32_t kRefs3GlobalViewPurgeRows = 10000;

// Successful allocations, each counted by the runs handed out.
struct SmsGlobalAllocationStatistics {
    uint64_t DataAllocations;
    uint64_t DataDefaultTier;
    uint64_t DataOtherTier;
    uint64_t MetadataDefaultTier;
    uint64_t MetadataOtherTier;
    uint64_t FallbackFromDefaultTier;
    uint64_t FallbackFromOtherTier;
    uint64_t SummaryRebuilds;
    uint64_t CachedRunHints;  // searches moved to a cached free run
};

// The volume makes it with its region granularity and clusters per page,
// opens its table (InitializeAllocator, table 33, pages from the small
// allocator), and hands it what it searches with: its medium search strategy
// (SmsSearchStrategies::ForMedium), its cached runs, its analyzer, and, as
// for every allocator, its reserved, recently freed and to-optimise maps.
class CmsGlobalAllocator : public CmsAllocatorBase {
public:
    // Regions of regionClusters (64 MiB); no parent.
    CmsGlobalAllocator(api::IBaseMemoryManager* mm, CFileSystemRefs* volume,
                       uint64_t regionClusters, uint32_t clustersPerPage);
    ~CmsGlobalAllocator() override;

    // Up to four runs for request {hint, length}: container clusters unless
    // kRefs3AllocNoTranslate. Fails with kNtDiskFull when no run is left
    // after every fallback; the caller checks the total it got (four runs
    // may cover less than the request).
    Result AllocateLcns(CmsTrCtx* ctx, RANGE runs[kRefs3MaxAllocationRuns], const RANGE& request,
                        uint32_t flags, TIER_MEDIA_TYPE tier, uint64_t* hint) override;
    // Frees ranges in the view (the volume's delete queues call it once the
    // clusters may go): bits cleared, counts raised; a stretch without a row
    // gets rows first. The recently-freed maps keep them from being handed
    // out again until the checkpoint releases them. A range past the volume
    // is refused.
    Result FreeLcns(CmsTrCtx* ctx, const RANGE* ranges, uint32_t count, uint32_t flag,
                    SmsCheckpointContext* checkpoint, SmsQuickIndex* quick) override;
    // answer: any cluster of the range is allocated (a stretch without a row,
    // a full row, a reserved row when reservedCounts, a set bit, a cluster of
    // the volume's reserved ranges). trueState: recently freed clusters count
    // as free.
    Result IsAnyAllocated(CmsTrCtx* ctx, const RANGE& range, bool* answer, uint32_t trueState,
                          uint32_t reservedCounts) override;
    // Writes the view's dirty rows back (recent frees cleared in the copies
    // written), refreshes the analyzer's bands, persists the small
    // allocator's view, and purges a view of more than 10000 rows.
    Result PersistFilteredView(CmsTrCtx* ctx) override;
    // In the view, whose rows it covers are copied in from the table first
    // (callers such as the abort of an allocation find them written back).
    Result AllocateFreeSimple(CmsTrCtx* ctx, RANGE* range, bool allocate, bool wholeRegions,
                              bool deallocate, SmsCheckpointContext* checkpoint,
                              SmsAllocationRegion* region, bool keepBits,
                              SmsAllocLocalState* state) override;
    // A range row's part: cut by the region factory.
    Result AllocateFreeRangeRegion(CmsTrCtx* ctx, RANGE* range, bool wholeRegion,
                                   SmsAllocationRegion* region, const CmsKey* key, bool allocate,
                                   bool keepBits, SmsAllocLocalState* state) override;
    // AllocateRange below without the container range.
    Result AllocateRange(CmsTrCtx* ctx, const RANGE& range, uint32_t flags) override;

    // One exact real range inside one container (streams, the formatter):
    // kNtAlreadyCommitted when any cluster is allocated, kNtLogFull when it
    // touches recently freed or reserved clusters. containerRange (may be
    // null) receives the container clusters; the range is cut to the
    // container it starts in.
    Result AllocateRange(CmsTrCtx* ctx, RANGE& real, RANGE* containerRange, uint32_t flags);
    Result AllocateRangeInternal(CmsTrCtx* ctx, const RANGE& range);
    // Marks the row covering the range reserved (split off when longer).
    Result ReserveAllocatorRange(CmsTrCtx* ctx, const RANGE& range);

    // The table's row holding lcn, else the next one (the table only):
    // kNtNoMoreMatches after the last, kNtCorruptTable for a malformed row.
    Result RegionAtOrAfter(CmsTrCtx* ctx, uint64_t lcn, RANGE* region, uint64_t* freeClusters,
                           uint16_t* flags);
    // The volume bitmap of range (start a multiple of 8) from the table:
    // bit 0 of bitmap is the range's start, set = allocated.
    Result SetAllocatedLcnBitmap(CmsTrCtx* ctx, uint8_t* bitmap, const RANGE& range);
    // Trims nothing (so nothing freed within the last two checkpoints can be
    // discarded): kErrUndefined, count 0.
    Result TrimFreeBlocks(CmsTrCtx* ctx, const VOZD_TRIM_RANGE& trim, uint64_t* count);
    // Recounts total and free clusters from the table; a corrupt page is
    // triaged and the count goes on; a failed triage leaves the summary.
    Result RebuildSummaryInformation(CmsTrCtx* ctx);
    // Repairs a corrupt page of the table: logged, the volume marked as
    // needing a check, the summary rebuilt at the next persist. Without a
    // context the transaction's is taken (and freed). kNtFailoverFailed when
    // it cannot be repaired.
    Result TriageCorruptChildMAA(CmsTrCtx* ctx, SmsTriageContextNonOpaque* triage = nullptr);

    // Fast frees from the delete queues.
    Result FreeLcnsFromBitmapFast(CmsTrCtx* ctx, RANGE& range, bool deallocate,
                                  SmsCheckpointContext* checkpoint, SmsAllocationRegion* region);
    Result FreeLcnsFromBitmapFastest(CmsTrCtx* ctx, uint32_t first, uint32_t second,
                                     SmsCheckpointContext* checkpoint, SmsAllocationRegion* region,
                                     SmsContainer* container);
    // Clears in a row copy the bits still pending in the recently-freed and
    // trim maps.
    Result FreeLcnsFilteredView(CmsTrCtx* ctx, SmsAllocationRegion* region);
    // Gives the map's ranges back to the view (they become allocatable).
    Result UnmaskRangesFromFilteredView(CmsTrCtx* ctx, CmsContainerRangeMap* map);
    // One container's entries whose trim finished; count adds the clusters
    // unmasked, lowest is lowered to the first entry's cluster.
    Result UnmaskTrimRangesFromFilteredView(CmsTransactionCore* core,
                                            SmsContainerRangeMapListHead* head, uint64_t* count,
                                            uint64_t* lowest);
    Result PopulateAndPinRowInFilteredView(CmsTrCtx* ctx, const RANGE& range,
                                           SmsAllocationRegion** region, SmsQuickIndex* quick);
    Result PopulateAndCreateBitmapRegionInFilteredView(CmsTrCtx* ctx, const RANGE& range,
                                                       SmsAllocationRegion** region);
    Result OptimizeAllocatorTable(CmsTrCtx* ctx);

    // The metadata band in the summary's first free (or matching) slot.
    void RecordMetadataRegion(const RANGE& band);

    // The volume's parts the allocator uses (not owned; set at mount).
    void SetSearchStrategy(CmsSearchStrategy* strategy) { m_strategy = strategy; }
    CmsSearchStrategy* GetSearchStrategy() const { return m_strategy; }
    void SetVolumeAnalyzer(CmsVolumeAnalyzer* analyzer) { m_analyzer = analyzer; }
    // The volume's cached free runs: searched for a hint, and every run
    // handed out is taken out of them.
    void SetCachedRuns(CmsCachedRuns* runs) { m_cachedRuns = runs; }
    CmsVolumeAnalyzer* GetVolumeAnalyzer() const { return m_analyzer; }
    CFileSystemRefs* GetVolume() const { return m_volume; }
    const SmsGlobalAllocationStatistics& Statistics() const { return m_statistics; }
    // Clusters the fast frees counted since the last checkpoint.
    uint64_t FreedSinceCheckpoint() const { return m_freedSinceCheckpoint; }
    void ClearFreedSinceCheckpoint() { m_freedSinceCheckpoint = 0; }

    // The summary's metadata bands: seven (start, length) slots and the word
    // behind them, at summary offset 0x38.
    static constexpr uint32_t kMetadataSlots = 7;
    static constexpr uint32_t kMetadataSlotsOffset = 0x38 - 0x28;  // inside Summary().Rest
    struct SmsMetadataRegions {
        RANGE Slots[kMetadataSlots];
        uint64_t After;
    };
    SmsMetadataRegions MetadataRegions() const;

protected:
    api::IBaseLog* Log() const;
    // The row holding lcn, else the next one: from the view (its copy wins)
    // and the table, or the table only. kNtNotFound after the last row.
    Result NextRow(CmsTrCtx* ctx, uint64_t lcn, bool viewToo, CmsRowWithBuffer* out,
                   bool* fromView);
    // The first usable run of one row (a copy: masked in place).
    Result AllocateLcnsFromRegion(CmsTrCtx* ctx, SmsAllocationRegion* region, const RANGE& request,
                                  RANGE* out, SmsAllocLocalState* state, bool wholeRun);
    Result AllocateLcnsFromBitmapRegion(CmsTrCtx* ctx, SmsAllocationRegion* region,
                                        const RANGE& request, RANGE* out, const RANGE& window,
                                        bool wholeRun);
    Result MarkRowExhausted(CmsTrCtx* ctx, uint64_t start);
    // One run of at most length clusters from position inside the
    // strategy's windows, wrapping once; an empty run when none.
    Result SearchRun(CmsTrCtx* ctx, SmsAllocLocalState* state,
                     const SmsSearchStrategyParameters& params, uint64_t position, uint64_t length,
                     bool wholeRun, RANGE* out);
    Result TakeRun(CmsTrCtx* ctx, const RANGE& run, uint32_t flags, SmsAllocLocalState* state);
    Result ToContainerRange(CmsTrCtx* ctx, const RANGE& real, RANGE* container);
    Result Reserve(CmsTrCtx* ctx, uint64_t length, uint32_t flags, SmsAllocLocalState* state,
                   bool* reserved);
    void CountStatistics(const SmsSearchStrategyParameters& params, TIER_MEDIA_TYPE wanted,
                         TIER_MEDIA_TYPE got, uint32_t runCount);
    Result PersistRow(CmsTrCtx* ctx, CmsRowWithBuffer* copy);
    void HintFromCachedRuns(CmsTrCtx* ctx, const SmsSearchStrategyParameters& params,
                            uint64_t remaining, uint64_t* position);
    void NoteWhollyFree(CmsTrCtx* ctx, const SmsAllocationRegion* region);

    CFileSystemRefs* m_volume;
    CmsSearchStrategy* m_strategy = nullptr;
    CmsVolumeAnalyzer* m_analyzer = nullptr;
    CmsCachedRuns* m_cachedRuns = nullptr;
    SmsGlobalAllocationStatistics m_statistics = {};
    uint64_t m_freedSinceCheckpoint = 0;
    // A band no slot could take.
    uint64_t m_metadataBandStart = 0;
    bool m_persisting = false;
};

}  // namespace VOZD
