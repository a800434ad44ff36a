// The key range a cached pin covers, and the fixed pools of a transaction.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
