// Delete queues of the tree update and the triage of corrupt children.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {}  // namespace VOZD
