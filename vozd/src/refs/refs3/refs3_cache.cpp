// The volume's block caches: segment sizing, the segment array and its
// addressing. They carry no data in this system.
#include "vozd/src/refs/refs3/refs3_cache.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"

namespace VOZD {

namespace {

constexpr uint64_t kTiB = uint64_t{1} << 40;
constexpr uint64_t kGiB = uint64_t{1} << 30;

}  // namespace

// The tests run from the largest size down and each bound is exclusive: a volume of exactly 1 TiB
// fails the 1 TiB test and gets 21, while one byte more gets 23. The shift counts clusters, not
// bytes, so 18 with 4 KiB clusters makes segments of 1 GiB.
uint32_t CmsBlockCache::SegmentShiftFor(uint64_t volumeBytes, bool smallest) {
    if (smallest) {
        return 18;
    }
    if (volumeBytes > 10 * kTiB) {
        return 28;
    }
    if (volumeBytes > kTiB) {
        return 23;
    }
    if (volumeBytes > 500 * kGiB) {
        return 21;
    }
    return 18;
}

Result CmsBlockCache::InitFor(uint64_t clusterCount, uint32_t clusterShift, bool smallest,
                              uint64_t containerClusters) {
    // A count whose byte size does not fit 64 bits is the largest volume.
    const uint64_t bytes = clusterShift < 64 && (clusterCount >> (64 - clusterShift)) == 0
                               ? clusterCount << clusterShift
                               : UINT64_MAX;
    // The shift and the container size have to be set before the last line, because Compact and
    // GrowMaxBlockAddresses read them. A count of 0 still gives one segment, since covering
    // cluster 0 needs segment 0.
    m_segmentShift = SegmentShiftFor(bytes, smallest);
    m_bytesPerSegment = uint64_t{1} << (m_segmentShift + clusterShift);
    m_containerClusters = containerClusters;
    return GrowMaxBlockAddresses(clusterCount == 0 ? 0 : Compact(clusterCount - 1));
}

// Halves the container number and keeps the offset inside the container, which needs a container
// size that is a power of two. With 16 clusters per container, cluster 37 (container 2, offset 5)
// becomes 21 (container 1, offset 5). A container size of 0 makes the mask all ones, and the
// cluster comes back unchanged.
uint64_t CmsBlockCache::Compact(uint64_t cluster) const {
    if (m_compacted == 0) {
        return cluster;
    }
    const uint64_t mask = m_containerClusters - 1;
    return ((cluster >> 1) & ~mask) | (cluster & mask);
}

Result CmsBlockCache::GrowMaxBlockAddresses(uint64_t lastCluster) {
    // With shift 18, cluster 600000 lies in segment 2, so 3 segments are wanted. The array never
    // shrinks; a request it already covers returns at once.
    const uint64_t wanted = (lastCluster >> m_segmentShift) + 1;
    if (wanted <= m_segmentCount) {
        return api::kOk;
    }
    if (wanted > UINT32_MAX) {
        return api::kErrNoMemory;
    }
    auto** array = static_cast<SmsCacheSegment**>(
        m_pMM->Malloc(wanted * sizeof(SmsCacheSegment*), api::kMallocZero));
    if (array == nullptr) {
        return api::kErrNoMemory;
    }
    if (m_segmentCount != 0) {
        std::memcpy(array, m_pSegments, m_segmentCount * sizeof(SmsCacheSegment*));
    }
    // The records below m_segmentCount are still shared with the old array, so a failure frees
    // just the ones made in this call. The members change only after the last record exists.
    for (uint64_t i = m_segmentCount; i < wanted; ++i) {
        array[i] =
            static_cast<SmsCacheSegment*>(m_pMM->Malloc(sizeof(SmsCacheSegment), api::kMallocZero));
        if (array[i] == nullptr) {
            for (uint64_t j = m_segmentCount; j < i; ++j) {
                m_pMM->Free(array[j]);
            }
            m_pMM->Free(array);
            return api::kErrNoMemory;
        }
    }
    m_pMM->Free(m_pSegments);
    m_pSegments = array;
    m_segmentCount = uint32_t(wanted);
    return api::kOk;
}

Result CmsBlockCache::LookupCachePtr(CmsTransactionCore*, uint64_t cluster, uint64_t count,
                                     SmsCachePtr* out, uint64_t* available) {
    const uint64_t c = Compact(cluster);
    const uint64_t index = c >> m_segmentShift;
    if (index >= m_segmentCount) {
        // Growing replaces m_pSegments, so the segment pointer is fetched after this step and not
        // before.
        const Result status = GrowMaxBlockAddresses(c);
        if (status != api::kOk) {
            return status;
        }
    }
    SmsCacheSegment* segment = m_pSegments[index];
    if (segment == nullptr) {
        return api::kErrNoMemory;
    }
    const uint64_t span = uint64_t{1} << m_segmentShift;
    const uint64_t offset = c & (span - 1);
    out->Offset = offset;
    out->Data = segment->Data;
    if (available != nullptr) {
        // The answer stops at the segment's end. With shift 18, no compaction, cluster 262150 and
        // a count of 300000, the offset is 6 and 262138 clusters are available.
        const uint64_t room = span - offset;
        *available = count < room ? count : room;
    }
    return api::kOk;
}

bool CmsBlockCache::RunsContiguous(CmsTransactionCore* core, uint64_t firstA, uint64_t firstB,
                                   uint64_t countA, uint64_t countB) {
    SmsCachePtr a{};
    SmsCachePtr b{};
    uint64_t inA = 0;
    uint64_t inB = 0;
    if (LookupCachePtr(core, firstA, countA, &a, &inA) != api::kOk ||
        LookupCachePtr(core, firstB, countB, &b, &inB) != api::kOk) {
        return false;
    }
    // A run that crosses a segment's end comes back clipped, so a count below the one asked for
    // rules it out.
    if (inA != countA || inB != countB || a.Data != b.Data) {
        return false;
    }
    return b.Offset == a.Offset + countA;
}

// Releases what the record points to but not the record, which Teardown frees right after this
// call.
void CmsBlockCache::TeardownInstance(SmsCacheSegment* instance) {
    m_pMM->Free(instance->Data);
    m_pMM->Free(instance->Second);
    instance->Data = nullptr;
    instance->Second = nullptr;
}

void CmsBlockCache::Teardown() {
    for (uint32_t i = 0; i < m_segmentCount; ++i) {
        if (m_pSegments[i] != nullptr) {
            TeardownInstance(m_pSegments[i]);
            m_pMM->Free(m_pSegments[i]);
        }
    }
    // With the pointer and the count cleared, the destructor can run after an explicit Teardown.
    // The segment shift is kept.
    m_pMM->Free(m_pSegments);
    m_pSegments = nullptr;
    m_segmentCount = 0;
}

// ---- read cache ----

namespace {

// The answer of the invalidations when lines could be held.
constexpr Result kAllOnes = ~Result{0};
// The cache's mode once started.
constexpr uint32_t kReadCacheStarted = 4;
// Volume option: deallocated ranges are not invalidated in the read cache.
constexpr uint32_t kOptionNoDeallocInvalidate = 0x10000000;

}  // namespace

Result CmsReadCache::Init(CFileSystemRefs* volume) {
    Volume = volume;
    return api::kOk;
}

Result CmsReadCache::Start(CmsTrCtx*) {
    Mode = kReadCacheStarted;
    if (Volume == nullptr) {
        return api::kOk;
    }
    // A suppressed cache counts as a setting of 0 (the volume's own setting
    // and active value are the volume's to keep).
    const bool off = Volume->ReadCacheSuppressed() || Volume->GetReadCacheSetting() == 0;
    // The setting can switch Enabled off here but not on; a volume with the cache allowed leaves
    // the field as it was.
    if (off) {
        Enabled = 0;
    }
    State[1] = 0;
    return api::kOk;
}

Result CmsReadCache::InvalidateCacheInformation(CmsTrCtx*, const RANGE&, uint32_t, bool, bool) {
    return kAllOnes;
}

Result CmsReadCache::InvalidateCacheInformation(CmsTrCtx*, const RANGE&, uint32_t) {
    // The longer overload answers all ones whatever the state; this one does so only while
    // LineCount is not 0.
    return LineCount != 0 ? kAllOnes : api::kOk;
}

Result CmsReadCache::InvalidateCacheForRecentlyDeallocatedRangeMap(CmsTrCtx* ctx,
                                                                   CmsContainerRangeMap* map) {
    // The null tests stand first because the later ones read through Volume. Where a condition
    // rules the walk out, the call still succeeds.
    if (Volume == nullptr || map == nullptr || Volume->GetReadCacheSetting() == 0 ||
        State[0] != 0 || State[2] != 0 ||
        (Volume->GetVolumeOptions() & kOptionNoDeallocInvalidate) != 0 || Active == 0) {
        return api::kOk;
    }
    map->ForAllMappedValuesRunAction(ctx, 0);
    return api::kOk;
}

Result CmsReadCache::InvalidateCacheLineForRedo(CmsTrCtx*, uint64_t) {
    return api::kOk;
}

Result CmsReadCache::Shutdown() {
    // Start clears State[1], so a handle is kept here unless that byte was set again afterwards.
    if (Handle != 0 && Enabled == 0 && EnabledNeighbour == 0 && State[1] != 0) {
        Handle = 0;
    }
    return api::kOk;
}

Result CmsBlockCache::Init(CFileSystemRefs* volume) {
    const CmsVolumeContainer* container = volume->GetVolumeContainer();
    const uint64_t containerClusters =
        container != nullptr ? container->GetClustersPerContainer() : 0;
    return InitFor(volume->GetClusterCount(), volume->GetClusterShift(),
                   (volume->GetVolumeOptions() & kRefs3OptionSmallBlockCache) != 0,
                   containerClusters);
}

}  // namespace VOZD
