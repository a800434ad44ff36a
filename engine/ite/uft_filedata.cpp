// File data written into a target file system through the library or
// straight to the target's clusters.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::CreateFileData(SNodeParsed*, VOZD::CFile*, VOZD::CFile*, bool* made) {
    if (made != nullptr)
        *made = false;
    return api::kErrNotSupported;
}
Result UFileTree::DirectCopyData(NameNode*, VOZD::CFile*, SRecordHeader*, bool) {
    return api::kErrNotSupported;
}
Result UFileTree::ReadClusters(uint64_t, void*, uint64_t) {
    return api::kErrNotSupported;
}

}  // namespace ite
