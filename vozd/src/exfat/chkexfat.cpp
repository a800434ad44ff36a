// The exFAT checker. Not built yet: the volume is not recognised.
#include "vozd/src/exfat/exfat.h"
#include "vozd/src/exfat/exfat_fs.h"

namespace VOZD {

Result CheckExFat(api::IBaseMemoryManager*, api::IDeviceRWBlock*, api::IBaseStringManager*,
                  api::ITime*, api::IMessage*, api::IBaseLog*, const OptCheck*, CHKDSK_INFO*) {
    return api::kErrNotRecognised;
}

}  // namespace VOZD
