// A file tree saved into an index file and loaded back.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::SaveIndexFile(api::IIndexFile*, uint32_t) {
    return api::kErrNotSupported;
}
Result UFileTree::LoadIndexFile(api::IIndexFile*, uint32_t) {
    return api::kErrNotSupported;
}

}  // namespace ite
