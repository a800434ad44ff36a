#include "orv_copy_common.h"

namespace orvcopy {

int CmdVolume(const std::vector<std::string>&) {
    return Fail("volume", api::kErrNotSupported);
}

}  // namespace orvcopy
