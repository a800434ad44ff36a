#include "orv_copy_common.h"

namespace orvcopy {

int CmdSectorDiff(const std::vector<std::string>&) {
    return Fail("sector-diff", api::kErrNotSupported);
}

}  // namespace orvcopy
