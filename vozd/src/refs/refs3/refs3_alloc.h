// The allocator interface of the ReFS 3.x volume. The volume's allocators
// (container, medium and small) stand behind it; until they are built a test
// allocator does, so every call the engine makes of an allocator is virtual.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// The storage tier an allocation asks for.
enum TIER_MEDIA_TYPE : uint32_t {
    TierMediaAny = 0,
    TierMediaHdd = 1,
    TierMediaSsd = 2,
};

// Allocation flags of AllocateLcns.
inline constexpr uint32_t kRefs3AllocUnbacked = 0x1;
inline constexpr uint32_t kRefs3AllocMetadata = 0x4;
inline constexpr uint32_t kRefs3AllocSpecialTable = 0x80;  // tables flagged 0x4000000
inline constexpr uint32_t kRefs3AllocIntegrityStream = 0x100;

// Allocator flags: an allocator that marks the transaction while it allocates.
inline constexpr uint32_t kRefs3AllocatorMarksTransaction = 0x8;

// At most this many runs answer one allocation.
inline constexpr uint32_t kRefs3MaxAllocationRuns = 4;

class CmsAllocatorBase : public CmsReferenced {
public:
    CmsAllocatorBase(api::IBaseMemoryManager* mm, CmsAllocatorBase* parent, bool first, bool second,
                     uint64_t regionClusters, uint32_t clustersPerPage);
    ~CmsAllocatorBase() override;

    // Up to four runs {start, length} for request {start hint, count}, in
    // order; unused runs have length 0. Fails without allocating anything.
    virtual Result AllocateLcns(CmsTrCtx* ctx, RANGE runs[kRefs3MaxAllocationRuns],
                                const RANGE& request, uint32_t flags, TIER_MEDIA_TYPE tier,
                                uint64_t* hint) = 0;
    // Frees `count` ranges.
    virtual Result FreeLcns(CmsTrCtx* ctx, const RANGE* ranges, uint32_t count, uint32_t flag,
                            SmsCheckpointContext* checkpoint, SmsQuickIndex* quick) = 0;
    // Whether any cluster of the range is allocated.
    virtual Result IsAnyAllocated(CmsTrCtx* ctx, const RANGE& range, bool* answer, uint32_t flag1,
                                  uint32_t flag2) = 0;
    // Sets *touched when the range touches clusters freed since the last
    // checkpoint (the only check the engine asks of it).
    virtual Result CheckValidAllocationRanges(CmsTrCtx* ctx, const RANGE& range, CmsRangeMap* map,
                                              bool* touched);
    // Free and reserved clusters, as the medium allocator's summary holds them.
    virtual uint64_t GetFreeClusterCount() const { return 0; }
    virtual uint64_t& ReservedClusterCount() { return m_reservedClusters; }
    // The summary must be written back at the next checkpoint.
    void MarkSummaryChanged() { m_summaryChanged = true; }
    bool SummaryChanged() const { return m_summaryChanged; }

    // Pins newTuple as a new page in a view of the page's table, copies the
    // page body after the header, links the new page as the successor of the
    // old one and records undo operation 1. On failure the old page's write
    // pending mark is cleared and nothing is linked.
    Result AllocateAndCopy(CmsTrCtx* ctx, LcnTuple* newTuple, SmsPage* page);

    CmsAllocatorBase* GetParent() const { return m_parent; }
    uint64_t GetRegionClusters() const { return m_regionClusters; }
    uint32_t GetClustersPerPage() const { return m_clustersPerPage; }
    uint64_t GetClusterCount() const { return m_clusterCount; }
    void SetClusterCount(uint64_t count) { m_clusterCount = count; }
    uint32_t GetAllocatorFlags() const { return m_allocatorFlags; }
    void SetAllocatorFlags(uint32_t flags) { m_allocatorFlags = flags; }
    // The table the allocator keeps its regions in (none until built).
    CmsBPlusTable* GetTable() const { return m_table; }
    void SetTable(CmsBPlusTable* table) { m_table = table; }

protected:
    CmsAllocatorBase* m_parent;
    uint64_t m_regionClusters;
    uint32_t m_clustersPerPage;
    uint64_t m_clusterCount = 0;
    uint64_t m_reservedClusters = 0;
    uint32_t m_allocatorFlags = 0;
    CmsBPlusTable* m_table = nullptr;
    bool m_summaryChanged = false;
};

}  // namespace VOZD
