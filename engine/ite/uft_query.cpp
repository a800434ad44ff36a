// Queries over a whole tree: enumeration, lookup, comparison, estimates.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::FillIteStatus() {
    return api::kErrNotSupported;
}
Result UFileTree::CmpFileTree(IFileTree*) {
    return api::kErrNotSupported;
}
Result UFileTree::EnumTree(uint64_t, EnumTreeCallback, uint8_t, const void*, uint32_t) {
    return api::kErrNotSupported;
}
Result UFileTree::CalcChangedFiles() {
    return api::kOk;
}
Result UFileTree::FindFile(uint8_t, const void*, bool, NameNode** out) {
    if (out != nullptr)
        *out = nullptr;
    return api::kErrNotSupported;
}
Result UFileTree::CmpTree(UFileTree*, CompareFn) {
    return api::kErrNotSupported;
}
int32_t UFileTree::CmpTimes(uint64_t a, uint64_t b, uint64_t, uint64_t) {
    return a < b ? -1 : a > b ? 1 : 0;
}
bool UFileTree::CmpFileAllocation(NameNode*, NameNode*) {
    return false;
}
Result UFileTree::EstimateData(uint64_t, uint32_t, uint64_t*) {
    return api::kErrNotSupported;
}

}  // namespace ite
