// The volume analyzer: on a tiered volume it files every 64 MiB slot into a
// fill band and chooses containers that should leave a too-full tier. It
// only records candidates; nothing moves data, and nothing posts the pass:
// it runs on the caller's thread when called.
#pragma once

#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

// State flags.
inline constexpr uint32_t kRefs3AnalyzerRunning = 0x1;
inline constexpr uint32_t kRefs3AnalyzerCancel = 0x2;
inline constexpr uint32_t kRefs3AnalyzerCancelFlag = 0x4;
inline constexpr uint32_t kRefs3AnalyzerAgain = 0x8;
inline constexpr uint32_t kRefs3AnalyzerAllowed = 0x10;
inline constexpr uint32_t kRefs3AnalyzerUnbuilt = 0x20;
inline constexpr uint32_t kRefs3AnalyzerMoves = 0x40;

inline constexpr uint32_t kRefs3FillBands = 10;
inline constexpr uint32_t kRefs3AnalyzerMaxRounds = 5;

class CmsVolumeAnalyzer : public UMemBased {
public:
    // What a slot's container allows: a candidate, passed over, or the
    // translation failed (the search goes on with the next run).
    enum class SlotVerdict {
        Move,
        Skip,
        NextRun,
    };

    // What the analyzer asks of the volume: its regions, the runs of one
    // tier and allocation media, and the containers behind slots. The
    // volume's allocator, cached runs and container table answer on a
    // mounted volume; tests set up a tier map of their own.
    class Source {
    public:
        virtual ~Source() = default;
        // Every region of the global allocator's table in key order, each
        // given to analyzer->VisitRegion; a status other than 0 ends the
        // walk and is answered.
        virtual Result EnumerateRegions(CmsTrCtx* ctx, CmsVolumeAnalyzer* analyzer) = 0;
        // The next run at or after position of the tier media and allocation
        // media (0: any), cut to the volume; position moves past it.
        virtual bool NextRun(uint64_t& position, TIER_MEDIA_TYPE allocationMedia,
                             TIER_MEDIA_TYPE tierMedia, RANGE* run) = 0;
        // Whether the container behind the slot's real range may move; a
        // failed container lookup answers its status.
        virtual Result CanMoveSlot(CmsTrCtx* ctx, uint64_t slot, SlotVerdict* verdict) = 0;
        // The containers that never move (stationary, global table data):
        // each one's first extent given to analyzer->ExcludeSlots.
        virtual Result ForEachExcluded(CmsTrCtx* ctx, CmsVolumeAnalyzer* analyzer) = 0;
    };

    // The source of a started volume: its global allocator's table, its
    // cached runs and its container table (none owned).
    class VolumeSource final : public Source {
    public:
        VolumeSource(CFileSystemRefs* volume, CmsGlobalAllocator* global, CmsCachedRuns* cachedRuns,
                     CmsVolumeContainer* container)
            : m_volume(volume), m_global(global), m_runs(cachedRuns), m_container(container) {}

        // A corrupt region row is triaged under the table lock and the walk
        // goes on after it.
        Result EnumerateRegions(CmsTrCtx* ctx, CmsVolumeAnalyzer* analyzer) override;
        bool NextRun(uint64_t& position, TIER_MEDIA_TYPE allocationMedia, TIER_MEDIA_TYPE tierMedia,
                     RANGE* run) override;
        // A container with stationary holds or flags 0x301 is passed over.
        Result CanMoveSlot(CmsTrCtx* ctx, uint64_t slot, SlotVerdict* verdict) override;
        // Every mapped slot whose container is stationary or holds global
        // table data.
        Result ForEachExcluded(CmsTrCtx* ctx, CmsVolumeAnalyzer* analyzer) override;

    private:
        CFileSystemRefs* m_volume;
        CmsGlobalAllocator* m_global;
        CmsCachedRuns* m_runs;
        CmsVolumeContainer* m_container;
    };

    CmsVolumeAnalyzer(api::IBaseMemoryManager* mm, CFileSystemRefs* volume);
    ~CmsVolumeAnalyzer();
    CmsVolumeAnalyzer(const CmsVolumeAnalyzer&) = delete;
    CmsVolumeAnalyzer& operator=(const CmsVolumeAnalyzer&) = delete;
    void Destroy() { delete this; }

    // Band limits, flag 0x20, both HDD thresholds 100, the eleven bitmaps.
    // kErrNoMemory.
    Result Init(CFileSystemRefs* volume);
    // Files the region's slots into its band; onlyUnclassified leaves them
    // when any band already holds them.
    void UpdateFillPrecentageBitmaps(const RANGE& region, uint64_t freeClusters,
                                     bool onlyUnclassified);
    void UpdateFillPrecentageBitmaps(const SmsAllocationRegion& region, bool onlyUnclassified) {
        UpdateFillPrecentageBitmaps(RANGE{region.Start, region.Length}, region.FreeClusters(),
                                    onlyUnclassified);
    }
    void CancelVolumeAnalysis(bool flag);
    // Runs a pass when the flags allow it; answers the state flags.
    uint32_t PostVolumeAnalysis(CmsTrCtx* ctx);
    uint32_t AnalysisWorkItemMethod(CmsTrCtx* ctx);
    Result InitializeBitmaps(CmsTrCtx* ctx);
    // One region of the walk: the gap before it is filed as full, the region
    // by its free clusters; a reserved region counts a reserved container
    // for its tier. kNtTooLate when a cancel was asked.
    Result VisitRegion(CmsTrCtx* ctx, const RANGE& region, uint64_t freeClusters, bool reserved);
    Result AnalyzeAndProcessContainerMoves(CmsTrCtx* ctx);
    bool ShouldDestageContainersFromSsd(TIER_MEDIA_TYPE media, uint32_t* count);
    // No HDD slots: nothing to destage (false).
    bool ShouldDestageContainersFromHdd(TIER_MEDIA_TYPE media, uint32_t* count);
    // kNtRetry when no run yields a candidate, kNtTooLate when cancelled.
    Result DestageContainers(CmsTrCtx* ctx, TIER_MEDIA_TYPE tier, TIER_MEDIA_TYPE unused,
                             uint32_t band, uint64_t slotCount, uint64_t* cursor,
                             TIER_MEDIA_TYPE media);
    Result DestageContainersFromSsd(CmsTrCtx* ctx, uint32_t count, TIER_MEDIA_TYPE media);
    Result DestageContainersFromHdd(CmsTrCtx* ctx, uint32_t count, TIER_MEDIA_TYPE media);

    // The band of a region of `used` clusters.
    uint32_t BandOf(uint64_t used) const;
    bool SlotInBand(uint64_t slot, uint32_t band) const;
    bool SlotExcluded(uint64_t slot) const;
    void ExcludeSlots(const RANGE& real);

    void SetSource(Source* source) { m_source = source; }
    uint32_t GetStateFlags() const { return m_stateFlags; }
    void SetStateFlags(uint32_t bits) { m_stateFlags |= bits; }
    void ClearStateFlags(uint32_t bits) { m_stateFlags &= ~bits; }
    uint32_t BandLimit(uint32_t band) const { return m_bandLimits[band]; }
    uint32_t GetSlotShift() const { return m_slotShift; }
    uint64_t GetSlotCount() const { return m_slotCount; }
    // SSD thresholds (percentages): for allocation media 1, and the others.
    void SetSsdThresholds(uint32_t others, uint32_t media1) {
        m_ssdThreshold[0] = others;
        m_ssdThreshold[1] = media1;
    }
    // Last percentages: SSD and HDD, for media 2 (or any) and media 1.
    uint32_t LastSsdPercentage(TIER_MEDIA_TYPE media) const {
        return m_lastPercent[media == TierMediaHdd ? 1 : 0];
    }
    uint32_t LastHddPercentage(TIER_MEDIA_TYPE media) const {
        return m_lastPercent[media == TierMediaHdd ? 3 : 2];
    }
    uint64_t SsdCursor(TIER_MEDIA_TYPE media, uint32_t band) const {
        return m_ssdCursors[media % 3][band];
    }
    uint64_t HddCursor(TIER_MEDIA_TYPE media, uint32_t band) const {
        return m_hddCursors[media % 3][band];
    }
    bool SsdExhausted() const { return m_ssdExhausted; }
    // The last candidate recorded (a slot), for tests.
    uint64_t LastCandidate() const { return m_lastCandidate; }
    // Reserved containers the last walk counted per tier.
    uint32_t ReservedContainers(TIER_MEDIA_TYPE tier) const {
        return m_reservedContainers[tier % 3];
    }

private:
    uint8_t* Bitmap(uint32_t band) const { return m_fill[band]; }
    // The next set bit of the band's bitmap at or after slot, below limit.
    bool NextSetSlot(uint32_t band, uint64_t slot, uint64_t limit, uint64_t* found) const;
    void FileSlots(uint64_t first, uint64_t count, uint32_t band, bool onlyUnclassified);
    bool Cancelled() const {
        return (m_stateFlags & (kRefs3AnalyzerCancel | kRefs3AnalyzerCancelFlag)) != 0;
    }
    // One SSD phase: count candidates from bands first down to last.
    Result SsdPhase(CmsTrCtx* ctx, uint32_t count, TIER_MEDIA_TYPE media, uint32_t lowestBand);
    Result HddPhase(CmsTrCtx* ctx, uint32_t count, TIER_MEDIA_TYPE media);
    void FreeBitmaps();

    uint32_t m_stateFlags = 0;
    uint32_t m_bandLimits[kRefs3FillBands] = {};
    uint32_t m_slotShift = 0;
    uint8_t* m_fill[kRefs3FillBands] = {};
    uint64_t m_slotCount = 0;
    uint8_t* m_excluded = nullptr;
    uint64_t m_hddCursors[3][kRefs3FillBands] = {};
    uint64_t m_ssdCursors[3][kRefs3FillBands] = {};
    uint32_t m_lastPercent[4] = {};
    bool m_ssdExhausted = false;
    uint32_t m_hddThreshold[2] = {};
    uint32_t m_ssdThreshold[2] = {100, 100};
    uint64_t m_lastCandidate = ~uint64_t{0};
    uint64_t m_walkEnd = 0;
    uint32_t m_reservedContainers[3] = {};
    CFileSystemRefs* m_volume;
    Source* m_source = nullptr;
};

}  // namespace VOZD
