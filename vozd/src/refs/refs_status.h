// The engine's NT-style statuses in the framework's words, for both volume
// kinds: the framework's own codes and success pass unchanged.
#pragma once

#include <cstdint>

#include "core/api/result.h"
#include "core/api/result_codes.h"

namespace VOZD {

// `wrongVolumeIsForeign`: a wrong or unrecognised volume met inside the
// engine means the device holds no volume of this kind (else it is
// damage, as for ReFS 3.x, whose boot sector alone decides).
inline api::Result RefsBoundaryStatus(api::Result status, bool wrongVolumeIsForeign) {
    if (status == api::kOk || (uint32_t(status) & 0xF0000000u) == 0xA0000000u) {
        return status;
    }
    switch (status) {
        case api::kNtDiskFull:
            return api::kErrFormatLimit;
        case api::kNtNoMemory:
            return api::kErrNoMemory;
        case api::kNtWrongVolume:
        case api::kNtUnrecognizedVolume:
            return wrongVolumeIsForeign ? api::kErrNotRecognised : api::kErrInconsistent;
        case api::kNtNotSupported:
            return api::kErrNotSupported;
        case api::kNtInvalidParameter:
            return api::kErrInvalid;
        default:
            return api::kErrInconsistent;
    }
}

}  // namespace VOZD
