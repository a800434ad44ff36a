// Records of the B+ tables: bucket headers, index roots, child references, lookup stacks.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
