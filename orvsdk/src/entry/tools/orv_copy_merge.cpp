#include "orv_copy_common.h"

namespace orvcopy {

int CmdMerge(const std::vector<std::string>&) {
    return Fail("merge", api::kErrNotSupported);
}

}  // namespace orvcopy
