#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace refs3_test {}  // namespace refs3_test
