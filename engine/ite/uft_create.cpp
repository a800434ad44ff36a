// Objects of a source tree created in a target file system.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::SyncSubdirs(UFileTree*, uint64_t, uint8_t, const void*, const void*, const void*) {
    return api::kErrNotSupported;
}
Result UFileTree::CreateFileTree(api::IDeviceRWBlock*, uint64_t, uint8_t, const void*, const void*,
                                 const void*) {
    return api::kErrNotSupported;
}
Result UFileTree::CreateFileTree(VOZD::CFileSystem*, uint64_t, uint8_t, const void*, const void*,
                                 const void*) {
    return api::kErrNotSupported;
}
Result UFileTree::CanBeConverted(uint64_t, bool) { return api::kErrNotSupported; }

}  // namespace ite
