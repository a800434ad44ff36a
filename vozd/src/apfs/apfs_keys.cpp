#include "vozd/src/apfs/apfs_keys.h"

namespace VOZD::apfs {}  // namespace VOZD::apfs
