// The volume container table: container clusters to real clusters. Until
// the container table is built, this least form maps every container cluster
// onto itself and only counts the stationary holds pages take on it.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

class CmsVolumeContainer : public UMemBased {
public:
    // Containers of clustersPerContainer clusters (a power of two).
    CmsVolumeContainer(api::IBaseMemoryManager* mm, CFileSystemRefs* volume,
                       uint64_t clustersPerContainer, uint32_t unused, bool unusedFlag);
    virtual ~CmsVolumeContainer() = default;
    // Through the memory manager it came from.
    void Destroy();

    // Real clusters of a container range, without pinning.
    virtual Result ContainerRangeToRealRangeUnsafe(CmsTrCtx* ctx, const RANGE& container,
                                                   RANGE* real);
    // Real clusters of each nonzero tuple entry (0 stays 0).
    virtual Result ContainerLcnTupleToRealLcnTupleUnsafe(CmsTrCtx* ctx, const LcnTuple& tuple,
                                                         LcnTuple* real);
    // Pins the container of the range's first cluster (mode 1 counts a read
    // pin) and translates the range up to that container's end.
    virtual Result PinContainerRangeForRead(CmsTrCtx* ctx, const RANGE& container, RANGE* real,
                                            void* unused, uint32_t mode, bool* flag);
    virtual void UnpinContainer(void* unused, CmsTrCtx* ctx, uint64_t containerNumber,
                                void* unused2);
    // Fills the translation cache for a child page's tuple.
    virtual Result PopulateContainerCache(CmsTrCtx* ctx, const LcnTuple& tuple);
    // Holds (set) or releases a container against the container mover.
    virtual Result SetContainerStationaryVolatile(CmsTrCtx* ctx, uint64_t containerNumber,
                                                  bool set);
    // The same for the container of every nonzero entry of a tuple.
    Result SetContainerStationaryVolatile(CmsTrCtx* ctx, const LcnTuple& tuple, bool set);

    // The container number of a container cluster: cluster >> shift, plus one.
    uint64_t ContainerNumberOf(uint64_t cluster) const { return (cluster >> m_containerShift) + 1; }
    uint32_t GetContainerShift() const { return m_containerShift; }
    uint64_t GetClustersPerContainer() const { return m_clustersPerContainer; }
    CFileSystemRefs* GetVolume() const { return m_volume; }

    // What the least form counts, for tests: stationary holds now taken,
    // read pins now held, and cache fills asked.
    int64_t StationaryHolds() const { return m_stationaryHolds; }
    int64_t ReadPins() const { return m_readPins; }
    uint64_t CacheFills() const { return m_cacheFills; }

protected:
    CFileSystemRefs* m_volume;
    uint64_t m_clustersPerContainer;
    uint32_t m_containerShift = 0;
    int64_t m_stationaryHolds = 0;
    int64_t m_readPins = 0;
    uint64_t m_cacheFills = 0;
};

}  // namespace VOZD
