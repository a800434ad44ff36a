// The read-only check of a ReFS 1.x volume.
#pragma once

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {}  // namespace VOZD
