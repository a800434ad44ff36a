// The exFAT formatter. Not built yet: every entry refuses.
#include "vozd/src/exfat/exfat.h"
#include "vozd/src/exfat/exfat_fs.h"

namespace VOZD {

bool GetExFatFormatParameters(uint64_t, uint16_t, const OptFormat*, api::IMessage*,
                              t_FormatParams* params) {
    if (params != nullptr)
        *params = {};
    return false;
}

uint32_t GetExFatClusters(uint64_t, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*,
                          uint32_t*, uint32_t*) {
    return 0;
}

Result CheckExFatFormatRequest(api::IBaseMemoryManager*, api::IBaseStringManager*, uint64_t,
                               uint16_t, uint32_t, uint8_t, const void*, uint32_t,
                               const OptFormat*) {
    return api::kErrNotSupported;
}

Result FormatExFat(api::IBaseMemoryManager*, api::IDeviceRWBlock*, api::IBaseStringManager*,
                   api::ITime*, api::IMessage*, api::IBaseLog*, uint16_t, uint32_t, uint8_t,
                   const void*, uint32_t, const t_BadBlock*, const OptFormat*) {
    return api::kErrNotSupported;
}

Result GetExFatMinSize(uint16_t, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t*) {
    return api::kErrNotSupported;
}

}  // namespace VOZD
