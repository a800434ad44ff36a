// The global allocator: the volume's clusters, its hybrid table and its
// repair.
#include "vozd/src/refs/refs3/refs3_global.h"

#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";

}  // namespace

CmsGlobalAllocator::CmsGlobalAllocator(api::IBaseMemoryManager* mm, CFileSystemRefs* volume,
                                       uint64_t regionClusters, uint32_t clustersPerPage)
    : CmsAllocatorBase(mm, nullptr, false, false, regionClusters, clustersPerPage),
      m_volume(volume) {}

CmsGlobalAllocator::~CmsGlobalAllocator() = default;

Result CmsGlobalAllocator::AllocateLcns(CmsTrCtx*, RANGE runs[kRefs3MaxAllocationRuns],
                                        const RANGE&, uint32_t, TIER_MEDIA_TYPE, uint64_t*) {
    for (uint32_t i = 0; i < kRefs3MaxAllocationRuns; ++i) {
        runs[i] = RANGE{0, 0};
    }
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::FreeLcns(CmsTrCtx*, const RANGE*, uint32_t, uint32_t,
                                    SmsCheckpointContext*, SmsQuickIndex*) {
    return REFS_ERROR(m_volume != nullptr ? m_volume->GetLog() : nullptr, api::kErrNotSupported,
                      kSource);
}

Result CmsGlobalAllocator::IsAnyAllocated(CmsTrCtx*, const RANGE&, bool* answer, uint32_t,
                                          uint32_t) {
    if (answer != nullptr) {
        *answer = true;
    }
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::AllocateRange(CmsTrCtx*, RANGE&, RANGE*, uint32_t) {
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::AllocateRangeInternal(CmsTrCtx*, const RANGE&) {
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::ReserveAllocatorRange(CmsTrCtx*, const RANGE&) {
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::SetAllocatedLcnBitmap(CmsTrCtx*, uint8_t*, const RANGE&) {
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::TrimFreeBlocks(CmsTrCtx*, const VOZD_TRIM_RANGE&, uint64_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    return api::kErrUndefined;
}

Result CmsGlobalAllocator::RebuildSummaryInformation(CmsTrCtx*) {
    ++m_statistics.SummaryRebuilds;
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::TriageCorruptChildMAA(CmsTrCtx*, SmsTriageContextNonOpaque*) {
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::FreeLcnsFromBitmapFast(CmsTrCtx*, RANGE&, bool, SmsCheckpointContext*,
                                                  SmsAllocationRegion*) {
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::FreeLcnsFromBitmapFastest(CmsTrCtx*, uint32_t, uint32_t,
                                                     SmsCheckpointContext*, SmsAllocationRegion*,
                                                     SmsContainer*) {
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::FreeLcnsFilteredView(CmsTrCtx*, SmsAllocationRegion*) {
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::UnmaskRangesFromFilteredView(CmsTrCtx*, CmsContainerRangeMap*) {
    return api::kOk;
}

Result CmsGlobalAllocator::UnmaskTrimRangesFromFilteredView(CmsTransactionCore*,
                                                            SmsContainerRangeMapListHead*,
                                                            uint64_t*, uint64_t*) {
    return api::kOk;
}

Result CmsGlobalAllocator::PopulateAndPinRowInFilteredView(CmsTrCtx*, const RANGE&,
                                                           SmsAllocationRegion** region,
                                                           SmsQuickIndex*) {
    if (region != nullptr) {
        *region = nullptr;
    }
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::PopulateAndCreateBitmapRegionInFilteredView(
    CmsTrCtx*, const RANGE&, SmsAllocationRegion** region) {
    if (region != nullptr) {
        *region = nullptr;
    }
    return api::kNtNotSupported;
}

Result CmsGlobalAllocator::OptimizeAllocatorTable(CmsTrCtx*) {
    return api::kOk;
}

void CmsGlobalAllocator::RecordMetadataRegion(const RANGE&) {
    MarkSummaryChanged();
}

}  // namespace VOZD
