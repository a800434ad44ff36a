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

// Request flags of the global allocator's AllocateLcns and AllocateRange.
inline constexpr uint32_t kRefs3GlobalReserveOnly = 0x1;    // the pseudo-run [0, length)
inline constexpr uint32_t kRefs3GlobalNoFallback = 0x2;     // keep the wanted tier
inline constexpr uint32_t kRefs3GlobalWholeRun = 0x8;       // one run of the whole length
inline constexpr uint32_t kRefs3GlobalRealClusters = 0x10;  // runs stay in real clusters
inline constexpr uint32_t kRefs3GlobalSlowReserve = 0x20;   // reserve on the slow path
inline constexpr uint32_t kRefs3GlobalDeallocate = 0x80;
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
};

class CmsGlobalAllocator : public CmsAllocatorBase {
public:
    // Regions of regionClusters (64 MiB); no parent.
    CmsGlobalAllocator(api::IBaseMemoryManager* mm, CFileSystemRefs* volume,
                       uint64_t regionClusters, uint32_t clustersPerPage);
    ~CmsGlobalAllocator() override;

    // Up to four runs for request {hint, length}: container clusters unless
    // kRefs3GlobalRealClusters. Fails with kNtDiskFull when no run is left
    // after every fallback; the caller checks the total it got (four runs
    // may cover less than the request).
    Result AllocateLcns(CmsTrCtx* ctx, RANGE runs[kRefs3MaxAllocationRuns], const RANGE& request,
                        uint32_t flags, TIER_MEDIA_TYPE tier, uint64_t* hint) override;
    // The global allocator is freed through the volume's delete queues:
    // kErrNotSupported.
    Result FreeLcns(CmsTrCtx* ctx, const RANGE* ranges, uint32_t count, uint32_t flag,
                    SmsCheckpointContext* checkpoint, SmsQuickIndex* quick) override;
    // answer: any cluster of the range is allocated (a stretch without a row,
    // a full row, a reserved row when reservedCounts, a set bit, a cluster of
    // the volume's reserved ranges). trueState: recently freed clusters count
    // as free.
    Result IsAnyAllocated(CmsTrCtx* ctx, const RANGE& range, bool* answer, uint32_t trueState,
                          uint32_t reservedCounts) override;

    // One exact real range inside one container (streams, the formatter):
    // kNtAlreadyCommitted when any cluster is allocated, kNtLogFull when it
    // touches recently freed or reserved clusters. containerRange (may be
    // null) receives the container clusters; the range is cut to the
    // container it starts in.
    Result AllocateRange(CmsTrCtx* ctx, RANGE& real, RANGE* containerRange, uint32_t flags);
    Result AllocateRangeInternal(CmsTrCtx* ctx, const RANGE& range);
    // Marks the row covering the range reserved (split off when longer).
    Result ReserveAllocatorRange(CmsTrCtx* ctx, const RANGE& range);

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
    CmsVolumeAnalyzer* GetVolumeAnalyzer() const { return m_analyzer; }
    CFileSystemRefs* GetVolume() const { return m_volume; }
    const SmsGlobalAllocationStatistics& Statistics() const { return m_statistics; }

protected:
    CFileSystemRefs* m_volume;
    CmsSearchStrategy* m_strategy = nullptr;
    CmsVolumeAnalyzer* m_analyzer = nullptr;
    SmsGlobalAllocationStatistics m_statistics = {};
};

}  // namespace VOZD
