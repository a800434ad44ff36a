// The trash table of stream tables waiting to be freed, and the small
// bookkeeping around table objects, attribute keys and index buckets.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {}  // namespace VOZD
