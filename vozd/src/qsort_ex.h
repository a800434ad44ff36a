// The defragmenters' sort: a quicksort without recursion over items that
// the caller keeps, reached only through two callbacks taking indexes. The
// swap callback exchanges the two items and whatever the caller keeps
// beside them, so parallel arrays stay in step.
#pragma once

#include <cstddef>

namespace VOZD {

// Sorts `count` items in place: `compare` answers negative, zero or
// positive for (a, b, context), `swap` exchanges items a and b. Ranges of
// up to 8 items are sorted by selection, longer ones partitioned around
// the median of three; the shorter side is taken first, so 30 pending
// ranges suffice for any count below 2^30.
void QsortEx(size_t count, int (*compare)(size_t, size_t, void*),
             void (*swap)(size_t, size_t, void*), void* context);

}  // namespace VOZD
