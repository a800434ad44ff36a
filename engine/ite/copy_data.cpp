// The data copy of a copy list, device to device, in batches.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::CopyData(api::IDeviceRWBlock*, bool) { return api::kErrNotSupported; }

}  // namespace ite
