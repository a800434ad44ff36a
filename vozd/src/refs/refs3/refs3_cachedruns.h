// Free runs kept at hand for quick allocations: the volume cut into runs of
// one allocation media and one storage tier, each with its own bounded
// cache of free ranges.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

struct SmsCachedRun {
    uint64_t Start;
    uint64_t Length;
    uint32_t Index;
    TIER_MEDIA_TYPE AllocationMedia;  // from the metadata map
    TIER_MEDIA_TYPE TierMedia;        // from the tier map, or the default tier
};

class CmsCachedRuns : public UMemBased {
public:
    explicit CmsCachedRuns(api::IBaseMemoryManager* mm) : UMemBased(mm) {}
    ~CmsCachedRuns();
    CmsCachedRuns(const CmsCachedRuns&) = delete;
    CmsCachedRuns& operator=(const CmsCachedRuns&) = delete;

    // The runs from the volume's metadata map (its global allocator's
    // metadata strategy, alone or first in a composed one) and tier map.
    // kNtInvalidParameter without that map or when there is no run,
    // kErrNoMemory.
    Result Init(CmsTrCtx* ctx, api::IBaseMemoryManager* mm);
    // The same from maps the caller names: with fewer than two tiers one
    // run per mapped range of the metadata map (value: allocation media)
    // with the default tier; else one per overlap of a tier-map range
    // (value: tier media) with a metadata range, in tier-map order.
    Result InitFromMaps(CmsTrCtx* ctx, CmsRangeMap* metadataMap, CmsRangeMap* tierMap,
                        uint32_t tierCount, TIER_MEDIA_TYPE defaultTier);
    // The next run from *position (a run index) on that matches the media
    // filters (0: any) and overlaps range: true, the overlap in out and
    // *position past that run.
    bool GetRange(uint32_t* position, const RANGE& range, TIER_MEDIA_TYPE allocationMedia,
                  TIER_MEDIA_TYPE tierMedia, RANGE* out) const;
    // Cut at run boundaries; runs of the SSD tier cache nothing.
    void AddRange(CmsTrCtx* ctx, const RANGE& range);
    void DeleteRange(CmsTrCtx* ctx, const RANGE& range, SmsQuickIndex* quick);

    uint32_t RunCount() const { return m_runCount; }
    const SmsCachedRun* Run(uint32_t index) const {
        return index < m_runCount ? &m_runs[index] : nullptr;
    }
    CmsRangeAndCountMap* Cache(uint32_t index) const {
        return index < m_runCount ? m_caches[index] : nullptr;
    }
    uint32_t ChangeCount() const { return m_changes; }

private:
    void Free();
    // The run holding the cluster (the first run when none does).
    uint32_t RunOf(uint64_t cluster) const;
    // The range cut at run boundaries, each chunk added or deleted.
    void Cut(CmsTrCtx* ctx, RANGE range, bool add, SmsQuickIndex* quick);

    CmsRangeAndCountMap** m_caches = nullptr;
    SmsCachedRun* m_runs = nullptr;
    uint32_t m_changes = 0;
    uint32_t m_runCount = 0;
};

}  // namespace VOZD
