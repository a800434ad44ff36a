// The allocator interface of the ReFS 3.x volume.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
