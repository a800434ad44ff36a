// The ReFS 1.x formatter.
#pragma once

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {}  // namespace VOZD
