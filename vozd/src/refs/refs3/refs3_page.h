// Cached metadata pages and table views: pins, generations, copy on write, free status, checksums.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
