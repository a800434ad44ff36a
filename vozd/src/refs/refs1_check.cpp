// The read-only check of a ReFS 1.x volume.
#include "vozd/src/refs/refs1_check.h"

#include "vozd/src/refs/refs.h"

namespace VOZD {

Result CheckRefs(api::IBaseMemoryManager*, api::IDeviceRWBlock*, api::IBaseStringManager*,
                 api::ITime*, api::IMessage*, api::IBaseLog*, const OptCheck*, CHKDSK_INFO*) {
    return api::kErrNotSupported;
}

}  // namespace VOZD
