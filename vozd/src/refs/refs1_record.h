// The file record shared by every object of one file or directory, and the
// on-disk rows of files and directories.
#pragma once

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {}  // namespace VOZD
