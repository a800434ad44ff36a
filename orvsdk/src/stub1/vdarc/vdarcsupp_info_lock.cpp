// The lock service's answer kept apart from the archive records, whose
// headers name the VD GUID differently.
#include <cstdint>

#include "stub1/vdarc/vdarcsupp_sync.h"

namespace VD_ArcSupp {

bool VD_ArcSupp_IsArchiveInUse(uint64_t vdGuid, const char* indexPath) {
    bool locked = false;
    const auto* key = reinterpret_cast<const VD_Arc::_VDGuid*>(&vdGuid);
    if (indexPath != nullptr && indexPath[0] != '\0') {
        VD_ArcSuppSync::VD_ArcSuppSync_Lock_IsVDArcLockedAt(key, indexPath, &locked);
    } else {
        VD_ArcSuppSync::VD_ArcSuppSync_Lock_IsVDArcLocked(key, &locked);
    }
    return locked;
}

}  // namespace VD_ArcSupp
