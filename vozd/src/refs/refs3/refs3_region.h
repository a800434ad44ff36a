// The region factory of the allocators: regions made, split and optimised.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {}  // namespace VOZD
