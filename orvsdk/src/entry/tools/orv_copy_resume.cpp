#include "orv_copy_common.h"

namespace orvcopy {

int CmdResume(const std::vector<std::string>&) {
    return Fail("resume", api::kErrNotSupported);
}

}  // namespace orvcopy
