#include "ite/restructure.h"
#include "ite/ufile_tree.h"

namespace ite {

api::Result ITE_ConvertFs(api::IInterface*, api::IDeviceRWBlock*, unsigned long, uint32_t, uint8_t,
                          const void*, const VOZD::OptFormat*, unsigned long,
                          api::IDeviceRWBlock*, uint8_t, const void*) {
    return api::kErrNotSupported;
}
Result UFileTree::ConvertFS(uint64_t, uint64_t, unsigned long, uint32_t, uint8_t, const void*,
                            const VOZD::OptFormat*, api::IDeviceRWBlock*, unsigned long, uint8_t,
                            const void*) {
    return api::kErrNotSupported;
}

}  // namespace ite
