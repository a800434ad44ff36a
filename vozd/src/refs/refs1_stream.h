// The data streams of files and system objects: run tables of block ranges
// and the three sizes.
#pragma once

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {}  // namespace VOZD
