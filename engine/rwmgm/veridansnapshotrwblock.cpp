#include "veridansnapshotrwblock.h"

#include "core/api/log.h"
#include "log_error.h"

namespace rwmgm {

api::Result CreateVeridanSnapshotRWBlock(uint32_t snapshotId, uint64_t offset, uint64_t size,
                                         api::IInterface* registry, api::IDeviceRWBlock** out) {
    if (registry == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    auto* log = registry->Query<api::ILog>(api::kSvcLog);
    if (log != nullptr) {
        log->Trace(kTraceMask, kTraceIndent,
                   "Open rw-block for snapshot id:%d, offset: %llu, size: %llu",
                   static_cast<int32_t>(snapshotId), static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(size));
    }
    // Snapshots are reached only through the snapshot-service client, which
    // this engine does not carry yet.
    return LogError(log, api::kErrNotSupported, "veridansnapshotrwblock", __LINE__,
                    "Snapshot devices are not supported");
}

}  // namespace rwmgm
