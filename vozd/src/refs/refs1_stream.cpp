// Streams: run rows, sizes, reads and writes.
#include "vozd/src/refs/refs1_stream.h"

#include "vozd/src/refs/refs1_bptree.h"
