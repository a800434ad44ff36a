#include "orv_copy_common.h"

namespace orvcopy {

int CmdSplit(const std::vector<std::string>&) {
    return Fail("split", api::kErrNotSupported);
}

int CmdEstimateSplit(const std::vector<std::string>&) {
    return Fail("estimate-split", api::kErrNotSupported);
}

int CmdEstimateMin(const std::vector<std::string>&) {
    return Fail("estimate-min", api::kErrNotSupported);
}

}  // namespace orvcopy
