#include "ite/restructure.h"
#include "ite/ufile_tree.h"

namespace ite {

api::Result ITE_MergeFs(api::IInterface*, api::IDeviceRWBlock*, api::IDeviceRWBlock*, uint64_t,
                        uint64_t, unsigned long, api::IDeviceRWBlock*, uint8_t, const void*,
                        const void*) {
    return api::kErrNotSupported;
}
Result UFileTree::MergeVolumes(api::IDeviceRWBlock*, uint64_t, uint64_t, unsigned long,
                               api::IDeviceRWBlock*, uint8_t, const void*, const void*) {
    return api::kErrNotSupported;
}

}  // namespace ite
