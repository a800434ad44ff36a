// The hash index of pages (keyed by cluster tuple) and of entries keyed by 64 bits.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
