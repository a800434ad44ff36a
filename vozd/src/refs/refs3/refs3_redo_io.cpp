// The restart's calls into the volume log, the streams and the volume
// container.
#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_redo_internal.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

Result Refs3RedoContainerToReal(CmsTrCtx* ctx, CFileSystemRefs* volume, const RANGE& container,
                                RANGE* real) {
    CmsVolumeContainer* containers = volume->GetVolumeContainer();
    if (containers == nullptr) {
        // A volume without containers addresses real clusters.
        *real = container;
        return 0;
    }
    return containers->ContainerRangeToRealRangeUnsafe(ctx, container, real);
}

Result Refs3RedoContainerClusters(CmsTrCtx* ctx, CFileSystemRefs* volume, uint64_t container,
                                  RANGE* real) {
    CmsVolumeContainer* containers = volume->GetVolumeContainer();
    if (containers == nullptr) {
        return api::kNtNotFound;
    }
    SmsContainer* pinned = nullptr;
    Result status = containers->PinContainer(ctx, container, &pinned, nullptr);
    if (status != 0) {
        return api::kNtNotFound;
    }
    const bool marked = (pinned->Row()->Flags & 0x4) != 0;
    const uint8_t shift = uint8_t(containers->GetContainerShift());
    containers->UnpinContainer(nullptr, ctx, container, nullptr);
    if (marked || shift >= 64 || container > (~uint64_t{0} >> shift)) {
        return api::kNtNotFound;
    }
    const RANGE range{container << shift, uint64_t{1} << shift};
    status = containers->ContainerRangeToRealRangeUnsafe(ctx, range, real);
    return status;
}

// ---- until the log and the streams are there ----

Result Refs3RedoScanLog(CmsRestarter*, CmsTrCtx*, SmsLsn, bool, SmsLsn*) {
    return api::kNtNotSupported;
}

Result Refs3RedoDiscardLsn(CmsRestarter*, SmsLsn, SmsLsn*) {
    return api::kNtNotSupported;
}

Result Refs3RedoSetEndOfLog(CmsRestarter*, SmsLsn) {
    return api::kNtNotSupported;
}

Result Refs3RedoOpenStream(CmsTrCtx*, CFileSystemRefs*, CmsBPlusTable*, CmsStream** stream) {
    *stream = nullptr;
    return api::kNtNotSupported;
}

void Refs3RedoReleaseStream(CmsStream*) {}

Result Refs3RedoDeleteAllocation(CmsTrCtx*, CmsStream*, const RANGE&) {
    return api::kNtNotSupported;
}

Result Refs3RedoSetRangeValidState(CmsTrCtx*, CmsStream*, const RANGE&, bool) {
    return api::kNtNotSupported;
}

Result Refs3RedoLookupRun(CmsTrCtx*, CmsStream*, uint64_t, uint64_t*, uint64_t*) {
    return api::kNtNotSupported;
}

Result Refs3RedoGenerateChecksum(CmsTrCtx*, CmsStream*, const RANGE&) {
    return api::kNtNotSupported;
}

}  // namespace VOZD
