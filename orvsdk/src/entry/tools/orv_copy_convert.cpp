#include "orv_copy_common.h"

namespace orvcopy {

int CmdConvert(const std::vector<std::string>&) {
    return Fail("convert", api::kErrNotSupported);
}

int CmdResume(const std::vector<std::string>&) {
    return Fail("resume", api::kErrNotSupported);
}

}  // namespace orvcopy
