#include "orv_copy_common.h"

namespace orvcopy {

int CmdConvert(const std::vector<std::string>&) {
    return Fail("convert", api::kErrNotSupported);
}

}  // namespace orvcopy
