// The ReFS 3.x volume: geometry, checksum settings, page I/O and pinning.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
