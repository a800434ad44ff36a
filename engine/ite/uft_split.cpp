#include "ite/restructure.h"
#include "ite/ufile_tree.h"

namespace ite {

api::Result ITE_SplitFs(api::IInterface*, api::IDeviceRWBlock*, uint64_t, uint64_t, uint64_t,
                        unsigned long, api::IDeviceRWBlock*, uint8_t, const void*, const void*) {
    return api::kErrNotSupported;
}
api::Result ITE_EstimateSplitSize(api::IInterface*, api::IDeviceRWBlock*, api::IDeviceRWBlock*,
                                  uint8_t, const void*, const void*, uint64_t*, uint64_t*) {
    return api::kErrNotSupported;
}
api::Result ITE_EstimateMinSize(api::IInterface*, api::IDeviceRWBlock*, uint64_t, uint32_t,
                                uint32_t, uint8_t, const void*, api::IDeviceRWBlock*, uint64_t*) {
    return api::kErrNotSupported;
}
Result UFileTree::SplitVolume(uint64_t, uint64_t, uint64_t, unsigned long, api::IDeviceRWBlock*,
                              uint8_t, const void*, const void*) {
    return api::kErrNotSupported;
}
Result UFileTree::EstimateSplit(uint8_t, const void*, uint64_t*, uint64_t*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_ExcludeMarked(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_RestoreMarked(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_RestoreAll(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_MarkFileInfo(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}

}  // namespace ite
