// The least form of the volume container table: every container cluster is
// the real cluster of the same number.
#include "vozd/src/refs/refs3/refs3_container.h"

namespace VOZD {

CmsVolumeContainer::CmsVolumeContainer(api::IBaseMemoryManager* mm, CFileSystemRefs* volume,
                                       uint64_t clustersPerContainer, uint32_t, bool)
    : UMemBased(mm), m_volume(volume), m_clustersPerContainer(clustersPerContainer) {
    while (m_containerShift < 63 && (uint64_t{1} << m_containerShift) < clustersPerContainer) {
        ++m_containerShift;
    }
}

void CmsVolumeContainer::Destroy() {
    delete this;
}

Result CmsVolumeContainer::ContainerRangeToRealRangeUnsafe(CmsTrCtx*, const RANGE& container,
                                                           RANGE* real) {
    if (real == nullptr) {
        return api::kNtInvalidParameter;
    }
    *real = container;
    return api::kOk;
}

Result CmsVolumeContainer::ContainerLcnTupleToRealLcnTupleUnsafe(CmsTrCtx*, const LcnTuple& tuple,
                                                                 LcnTuple* real) {
    if (real == nullptr) {
        return api::kNtInvalidParameter;
    }
    *real = tuple;
    return api::kOk;
}

Result CmsVolumeContainer::PinContainerRangeForRead(CmsTrCtx*, const RANGE& container, RANGE* real,
                                                    void*, uint32_t mode, bool* flag) {
    if (flag != nullptr) {
        *flag = false;
    }
    if (real != nullptr) {
        // Up to the end of the first cluster's container.
        const uint64_t end = (container.Start | (m_clustersPerContainer - 1)) + 1;
        real->Start = container.Start;
        real->Length =
            end - container.Start < container.Length ? end - container.Start : container.Length;
    }
    if (mode == 1) {
        ++m_readPins;
    }
    return api::kOk;
}

void CmsVolumeContainer::UnpinContainer(void*, CmsTrCtx*, uint64_t, void*) {
    if (m_readPins > 0) {
        --m_readPins;
    }
}

Result CmsVolumeContainer::PopulateContainerCache(CmsTrCtx*, const LcnTuple&) {
    ++m_cacheFills;
    return api::kOk;
}

Result CmsVolumeContainer::SetContainerStationaryVolatile(CmsTrCtx*, uint64_t, bool set) {
    m_stationaryHolds += set ? 1 : -1;
    return api::kOk;
}

Result CmsVolumeContainer::SetContainerStationaryVolatile(CmsTrCtx* ctx, const LcnTuple& tuple,
                                                          bool set) {
    for (uint64_t lcn : tuple.Lcn) {
        if (lcn == 0) {
            continue;
        }
        const Result status = SetContainerStationaryVolatile(ctx, ContainerNumberOf(lcn), set);
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

}  // namespace VOZD
