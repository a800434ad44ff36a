// Marking a tree and linking it to another tree.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::LinkTree(UFileTree*, bool, bool, bool) {
    return api::kErrNotSupported;
}

Result UFileTree::MarkSubdir(NameNode*, MarkMode, bool) {
    return api::kErrNotSupported;
}
Result UFileTree::LinkSubTree(UFileTree*, NameNode*, NameNode*, bool, bool) {
    return api::kErrNotSupported;
}
Result UFileTree::LinkSubdirs(NameNode*, NameNode*, bool, bool) {
    return api::kErrNotSupported;
}
Result UFileTree::s_MarkForExclude(UFileTree*, SFileName*) {
    return api::kErrNotSupported;
}
Result UFileTree::MarkChangedFiles(UFileTree*, bool) {
    return api::kErrNotSupported;
}

}  // namespace ite
