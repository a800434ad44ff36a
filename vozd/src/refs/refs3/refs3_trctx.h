// The ReFS 3.x transaction context: pools, expressions, tree sets, undo records, top-level actions, commit and abort.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
