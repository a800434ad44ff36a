// Opening and creating the streams kept in a table's rows.
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_stream.h"
