// Streams: creation and opening, the lookup of a cluster with its caches,
// sizes in the root data and the abort splice of a run.
#include "vozd/src/refs/refs3/refs3_stream.h"

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {}  // namespace VOZD
