// The holders of table roots: composites of the checkpoint record and of rows.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

}  // namespace VOZD
