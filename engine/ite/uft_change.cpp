#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::CopyBlockIds(UFileTree*, bool) {
    return api::kErrNotSupported;
}
Result UFileTree::MarkDiffDedupData(UFileTree*) {
    return api::kErrNotSupported;
}
Result UFileTree::CompareTree(UFileTree*, bool, bool, bool) {
    return api::kErrNotSupported;
}
Result UFileTree::MarkModifiedObjects(UFileTree*, uint32_t*, bool) {
    return api::kErrNotSupported;
}
Result UFileTree::CopyChangeFlags(UFileTree*, uint32_t*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_MarkDeleted(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_MarkParents(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_CopyChangeFlags(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}

}  // namespace ite
