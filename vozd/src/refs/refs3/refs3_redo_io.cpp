// The restart's calls into the volume log, the streams and the volume
// container.
#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_log.h"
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

namespace {

MlLog* LogOf(CmsRestarter* restarter) {
    CmsDurableLog* durable = restarter->DurableLog();
    return durable != nullptr ? durable->Log() : nullptr;
}

Result AnalyzeCallback(void* object, CmsTrCtx* ctx, SmsLsn lsn, const uint8_t* payload,
                       uint32_t length) {
    return static_cast<CmsRestarter*>(object)->AnalyzeOneMergedRecordBlock(ctx, lsn, payload,
                                                                          length);
}

Result RedoCallback(void* object, CmsTrCtx* ctx, SmsLsn lsn, const uint8_t* payload,
                    uint32_t length) {
    return static_cast<CmsRestarter*>(object)->RedoOneMergedRecordBlock(ctx, lsn, payload, length);
}

}  // namespace

Result Refs3RedoScanLog(CmsRestarter* restarter, CmsTrCtx* ctx, SmsLsn start, bool redo,
                        SmsLsn* end) {
    MlLog* log = LogOf(restarter);
    if (log == nullptr) {
        return api::kNtInvalidDeviceState;
    }
    return log->ScanLog(ctx, start, redo ? RedoCallback : AnalyzeCallback, restarter, end);
}

Result Refs3RedoDiscardLsn(CmsRestarter* restarter, SmsLsn endLsn, SmsLsn* discard) {
    MlLog* log = LogOf(restarter);
    if (log == nullptr) {
        return api::kNtNotFound;
    }
    return log->GetDiscardLogLsn(endLsn, discard);
}

Result Refs3RedoSetEndOfLog(CmsRestarter* restarter, SmsLsn lsn) {
    MlLog* log = LogOf(restarter);
    if (log == nullptr) {
        return api::kNtInvalidDeviceState;
    }
    return log->SetEndOfLog(lsn);
}

// ---- until the streams are there ----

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
