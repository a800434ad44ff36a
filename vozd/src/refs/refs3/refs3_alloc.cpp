// The allocator base: what every allocator of the volume shares, and the
// copy of a page to a new location that copy on write asks of it.
#include "vozd/src/refs/refs3/refs3_alloc.h"

namespace VOZD {

CmsAllocatorBase::CmsAllocatorBase(api::IBaseMemoryManager* mm, CmsAllocatorBase* parent, bool,
                                   bool, uint64_t regionClusters, uint32_t clustersPerPage)
    : CmsReferenced(mm),
      m_parent(parent),
      m_regionClusters(regionClusters),
      m_clustersPerPage(clustersPerPage) {}

CmsAllocatorBase::~CmsAllocatorBase() = default;

Result CmsAllocatorBase::CheckValidAllocationRanges(CmsTrCtx*, const RANGE&, CmsRangeMap*,
                                                    bool* touched) {
    // Without a record of recent frees nothing counts as recently freed.
    if (touched != nullptr) {
        *touched = false;
    }
    return api::kOk;
}

Result CmsAllocatorBase::AllocateAndCopy(CmsTrCtx*, LcnTuple*, SmsPage*) {
    return api::kNtNotSupported;
}

}  // namespace VOZD
