// The data copy of a copy list, device to device, in batches.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::CopyData(api::IDeviceRWBlock*, bool) {
    return api::kErrNotSupported;
}

Result UFileTree::CopySectors(uint64_t&, uint64_t, uint64_t&, uint64_t, uint64_t) {
    return api::kErrNotSupported;
}
Result UFileTree::ReadBuffers(RWCopyData*) {
    return api::kErrNotSupported;
}
Result UFileTree::WriteBuffers(RWCopyData*) {
    return api::kErrNotSupported;
}
Result UFileTree::ReadWriteBuffers() {
    return api::kErrNotSupported;
}
Result UFileTree::CopyCdpData(uint64_t, NameNode**, uint64_t, CdpRangeFn) {
    return api::kErrNotSupported;
}

}  // namespace ite
