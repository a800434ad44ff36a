// Runs kept per container in hashed buckets, with the delete-queue walk.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
