// The ReFS 1.x formatter and its parameters.
#include "vozd/src/refs/refs1_format.h"

#include "vozd/src/refs/refs.h"

namespace VOZD {

bool GetReFsFormatParameters(uint64_t, uint16_t, const OptFormat*, api::IMessage*,
                             t_FormatParams*) {
    return false;
}

Result GetReFsMinSize(uint16_t, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t*) {
    return api::kErrNotSupported;
}

Result FormatReFs(api::IBaseMemoryManager*, api::IDeviceRWBlock*, api::IBaseStringManager*,
                  api::ITime*, api::IMessage*, api::IBaseLog*, uint16_t, uint32_t, uint8_t,
                  const void*, uint32_t, const t_BadBlock*, const OptFormat*) {
    return api::kErrNotSupported;
}

}  // namespace VOZD
