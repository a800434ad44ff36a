// Bound sets of tables written together, and the dirty-table entries.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
