// File data written into a target file system through the library or
// straight to the target's clusters.
#include "ite/ufile_tree.h"

namespace ite {

}  // namespace ite
