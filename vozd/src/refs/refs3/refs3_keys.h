// Key rules of the ReFS 3.x tables, one row per key type, and director keys.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
