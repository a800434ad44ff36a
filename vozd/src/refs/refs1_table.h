// The table interface of the ReFS 1.x engine with its meta rows, and the AVL
// tables in memory.
#pragma once

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {}  // namespace VOZD
