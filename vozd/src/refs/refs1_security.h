// The shared security descriptors and the built-in ones.
#pragma once

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {}  // namespace VOZD
