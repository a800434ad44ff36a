// Exclusion lists and masks of a file tree.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::SetExcludeList(uint8_t, const void*) { return api::kErrNotSupported; }
Result UFileTree::GetExcludeList(void*, uint64_t, uint64_t* size, uint8_t*) {
    if (size != nullptr)
        *size = 0;
    return api::kErrNotSupported;
}
Result UFileTree::AddPathList(uint8_t, const void*, bool, FileMaskList*) { return api::kErrNotSupported; }
Result UFileTree::AddFilePath(uint8_t, const void*, uint64_t, bool, FileMaskList*) {
    return api::kErrNotSupported;
}
Result UFileTree::DelExcludeList(uint8_t, const void*, bool) { return api::kErrNotSupported; }
Result UFileTree::ExcludePathList(bool, uint64_t) { return api::kErrNotSupported; }
Result UFileTree::EstimateExcludes(uint64_t*) { return api::kErrNotSupported; }

}  // namespace ite
