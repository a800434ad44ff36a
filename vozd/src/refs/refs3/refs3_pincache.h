// Cached pins of leaf buckets, per transaction and per master table.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
