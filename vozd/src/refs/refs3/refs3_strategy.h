// Where allocations look for space: the metadata, composed, unbounded and
// tiering search strategies.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {}  // namespace VOZD
