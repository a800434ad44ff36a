// The query acts of the virtual-drive archives: information, tree,
// disks, partitions, dependences and volume blocks; they change nothing.
#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"
#include "runtime/log_api.h"

// Act 848: Hyper-V machines exist on no source of this platform.
uint32_t CStubMan::VD_QueryHvMachines(void* record, size_t length, int) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length <= 1371) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    return api::kEngBadOpCode;
}

uint32_t CStubMan::VD_QueryHvMachineSnapshots(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_GetArcInfo(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_GetArcDiskInfo(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_GetArcPartInfo(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_QueryArcVolumeParts(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_QueryArcPartDependences(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_GetArcTree(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_GetArcVolumeRWBlock(void*, size_t, int, int) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_GetArcItemSourceObject(void*, size_t) {
    return api::kEngNotImplemented;
}
