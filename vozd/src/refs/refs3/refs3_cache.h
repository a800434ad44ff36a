// The volume's block caches and read cache (address tables), and the page
// cache of a master table.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// The page cache of a master table, shared by every table that uses the
// master's pages: the page table (keyed by the first container cluster of a
// page) and the pin cache. Made and dropped by the table's caching.
struct SmsCacheInfo {
    CHashTable* PageTable = nullptr;
    CmsPinCache* PinCache = nullptr;

    // The bucket-size parameter of a cache info's page table.
    static constexpr uint32_t kPageTableSize = 12;
};

// The answer of a block-cache lookup: the offset inside the segment (in
// clusters) and the segment's data pointer (null: nothing keeps data here).
struct SmsCachePtr {
    uint64_t Offset;
    uint8_t* Data;
};

// One segment record of a block cache.
struct SmsCacheSegment {
    uint8_t* Data;
    void* Second;
};

// Volume option that forces the smallest block cache.
inline constexpr uint32_t kRefs3OptionSmallBlockCache = 0x200000;

// A block cache: a segment array over the volume's clusters, each segment
// covering 2^shift clusters. Holds no data in this system; its sizing and
// addressing are kept.
class CmsBlockCache {
public:
    CmsBlockCache(api::IBaseMemoryManager* mm, bool compacted)
        : m_pMM(mm), m_compacted(compacted) {}
    ~CmsBlockCache() { Teardown(); }
    CmsBlockCache(const CmsBlockCache&) = delete;
    CmsBlockCache& operator=(const CmsBlockCache&) = delete;

    // Sizes the segments from the volume's size and option, then grows the
    // array over its clusters.
    Result Init(CFileSystemRefs* volume);
    // The same without a volume: cluster count and shift, whether the
    // smallest cache is forced, the container size in clusters (compacted
    // addressing).
    Result InitFor(uint64_t clusterCount, uint32_t clusterShift, bool smallest,
                   uint64_t containerClusters);
    // Covers clusters up to lastCluster; the old array stays when memory
    // runs out (kErrNoMemory).
    Result GrowMaxBlockAddresses(uint64_t lastCluster);
    Result LookupCachePtr(CmsTransactionCore* core, uint64_t cluster, uint64_t count,
                          SmsCachePtr* out, uint64_t* available);
    // Run B lies right behind run A inside one segment.
    bool RunsContiguous(CmsTransactionCore* core, uint64_t firstA, uint64_t firstB, uint64_t countA,
                        uint64_t countB);
    void TeardownInstance(SmsCacheSegment* instance);
    void PurgeAll() {}
    void Teardown();

    // Segment shift for a volume of the given byte size.
    static uint32_t SegmentShiftFor(uint64_t volumeBytes, bool smallest);
    uint64_t Compact(uint64_t cluster) const;

    uint32_t SegmentCount() const { return m_segmentCount; }
    uint32_t SegmentShift() const { return m_segmentShift; }
    uint64_t BytesPerSegment() const { return m_bytesPerSegment; }
    bool Compacted() const { return m_compacted != 0; }

private:
    api::IBaseMemoryManager* m_pMM;
    SmsCacheSegment** m_pSegments = nullptr;
    uint32_t m_segmentCount = 0;
    uint64_t m_bytesPerSegment = 0;
    uint32_t m_segmentShift = 0;
    uint8_t m_compacted = 0;
    uint64_t m_containerClusters = 0;
};

// The volume's read cache: state only, no lines.
class CmsReadCache : public CmsReferenced {
public:
    explicit CmsReadCache(api::IBaseMemoryManager* mm) : CmsReferenced(mm) {}
    ~CmsReadCache() override = default;

    Result Init(CFileSystemRefs* volume);
    Result Start(CmsTrCtx* ctx);
    Result InvalidateCacheInformation(CmsTrCtx* ctx, const RANGE& range, uint32_t state, bool flag1,
                                      bool flag2);
    Result InvalidateCacheInformation(CmsTrCtx* ctx, const RANGE& range, uint32_t flag);
    Result InvalidateCacheForRecentlyDeallocatedRangeMap(CmsTrCtx* ctx, CmsContainerRangeMap* map);
    Result InvalidateCacheLineForRedo(CmsTrCtx* ctx, uint64_t line);
    Result Shutdown();

    uint32_t Active = 0;
    CFileSystemRefs* Volume = nullptr;
    uint64_t Handle = 0;
    uint32_t Mode = 0;
    uint8_t Enabled = 0;
    uint8_t EnabledNeighbour = 0;
    uint32_t LineCount = 0;
    uint8_t State[3] = {0, 0, 0};
};

}  // namespace VOZD
