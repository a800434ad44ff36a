#include "ite/ufile_tree.h"

namespace ite {}  // namespace ite
