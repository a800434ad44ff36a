// Marking a tree and linking it to another tree.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::LinkTree(UFileTree*, bool, bool, bool) { return api::kErrNotSupported; }

}  // namespace ite
