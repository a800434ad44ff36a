// One batch of the threaded data copy.
#pragma once

#include <cstdint>

namespace ite {

struct RWCopyData {};

}  // namespace ite
