// Filled by its own change.
#include "vozd/src/exfat/exfat_fs.h"

namespace VOZD {}  // namespace VOZD
