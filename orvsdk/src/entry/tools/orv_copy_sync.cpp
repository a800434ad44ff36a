#include "orv_copy_common.h"

namespace orvcopy {

int CmdFileSync(const std::vector<std::string>&) {
    return Fail("file-sync", api::kErrNotSupported);
}

int CmdSyncState(const std::vector<std::string>&) {
    return Fail("sync-state", api::kErrNotSupported);
}

}  // namespace orvcopy
