// The global (medium) allocator over storage tiers, and the child
// allocators' search through it.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {}  // namespace VOZD
