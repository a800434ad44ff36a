// The raw block checks moved to the shared testing kit, where every
// module's tests may include them.
#pragma once

#include "testing/raw_check.h"
