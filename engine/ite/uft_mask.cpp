// Exclusion lists and masks of a file tree.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::SetExcludeList(uint8_t, const void*) {
    return api::kErrNotSupported;
}
Result UFileTree::GetExcludeList(void*, uint64_t, uint64_t* size, uint8_t*) {
    if (size != nullptr)
        *size = 0;
    return api::kErrNotSupported;
}
Result UFileTree::AddPathList(uint8_t, const void*, bool, FileMaskList*) {
    return api::kErrNotSupported;
}
Result UFileTree::AddFilePath(uint8_t, const void*, uint64_t, bool, FileMaskList*) {
    return api::kErrNotSupported;
}
Result UFileTree::DelExcludeList(uint8_t, const void*, bool) {
    return api::kErrNotSupported;
}
Result UFileTree::ExcludePathList(bool, uint64_t) {
    return api::kErrNotSupported;
}
Result UFileTree::EstimateExcludes(uint64_t*) {
    return api::kErrNotSupported;
}

Result UFileTree::MarkPath(FileMask*, bool, NameCallback) {
    return api::kErrNotSupported;
}
Result UFileTree::MatchPath(FileMask*, bool, NameCallback) {
    return api::kErrNotSupported;
}
Result UFileTree::MarkMask(NameNode*, const uint16_t*, bool, bool, NameCallback) {
    return api::kErrNotSupported;
}
Result UFileTree::MatchMask(NameNode*, const uint16_t*, bool, bool, NameCallback) {
    return api::kErrNotSupported;
}
Result UFileTree::MarkFile(NameNode*, const uint16_t*, bool, NameCallback) {
    return api::kErrNotSupported;
}
Result UFileTree::FindSubdir(uint16_t*, bool, NameNode**, uint16_t**) {
    return api::kErrNotSupported;
}
Result UFileTree::s_MarkFile(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_MarkExcludeFile(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_MarkExcludeBmp(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_MarkInclude(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_MarkHash(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_MarkRecursPoint(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_MarkSkip(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::DelExcludes(bool) {
    return api::kErrNotSupported;
}
Result UFileTree::DelExcludesOnDir(NameNode*, VOZD::CDir*, bool, bool) {
    return api::kErrNotSupported;
}

}  // namespace ite
