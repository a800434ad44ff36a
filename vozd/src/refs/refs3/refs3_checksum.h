// The ReFS 3.x checksum families: metadata and stream rows of operations, match-all values, parity.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
