#include "ite/copy_fs.h"

#include "ite/copy_move.h"
#include "ite/ufile_tree.h"

namespace ite {

api::Result ITE_CopyFs(api::IInterface*, api::IDeviceRWBlock*, api::IDeviceRWBlock*,
                       api::IIndexFile*, uint32_t, uint8_t, const void*, api::IDeviceRWBlock*) {
    return api::kErrNotSupported;
}

api::Result CopyMetadataOnly(api::IMemoryManager*, api::IInterface*, api::IMessage*,
                             api::IDeviceRWBlock*, api::IDeviceRWBlock*, api::IIndexFile*) {
    return api::kErrNotSupported;
}

Result CCopyMoveVolume::Copy(api::IDeviceRWBlock*, api::IDeviceRWBlock*, void*, uint32_t, uint8_t,
                             const void*, api::IDeviceRWBlock*) {
    return api::kErrNotSupported;
}
Result CCopyMoveVolume::CopyInternal(uint64_t, bool, bool, uint32_t*) {
    return api::kErrNotSupported;
}
Result CCopyMoveVolume::SimpleCopy(UFileTree*, api::IDeviceRWBlock*, api::IDeviceRWBlock*, bool,
                                   bool, uint32_t*) {
    return api::kErrNotSupported;
}
Result CCopyMoveVolume::RBitmap(uint64_t, size_t, void*) {
    return api::kErrNotSupported;
}
int32_t CCopyMoveVolume::s_RBitmap(void*, uint64_t&, size_t, void*) {
    return int32_t(api::kErrNotSupported);
}

}  // namespace ite
