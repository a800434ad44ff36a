// The volume analyzer: fill bands of the regions and the destage choice.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {}  // namespace VOZD
