// The copy list: the target's runs brought to the source's content.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::AddCopyChain(const SCopyChain*) {
    return api::kErrNotSupported;
}
Result UFileTree::GenCopyList(api::IDeviceRWBlock*, uint8_t, const void*, const void*, const void*,
                              bool, api::IIndexFile*, bool, UFileTree*) {
    return api::kErrNotSupported;
}

Result UFileTree::GenCopyListInt(NameNode*, NameNode*, UFileTree*) {
    return api::kErrNotSupported;
}

}  // namespace ite
