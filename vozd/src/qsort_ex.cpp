#include "vozd/src/qsort_ex.h"

#include <cstdint>

namespace VOZD {

namespace {

constexpr ptrdiff_t kShortRange = 8;
constexpr int kStackDepth = 30;

}  // namespace

void QsortEx(size_t count, int (*compare)(size_t, size_t, void*),
             void (*swap)(size_t, size_t, void*), void* context) {
    if (count < 2) {
        return;
    }
    // Signed positions: the scan for equal items may step one below lo.
    auto cmp = [&](ptrdiff_t a, ptrdiff_t b) { return compare(size_t(a), size_t(b), context); };
    auto swp = [&](ptrdiff_t a, ptrdiff_t b) {
        if (a != b) {
            swap(size_t(a), size_t(b), context);
        }
    };
    ptrdiff_t loStack[kStackDepth];
    ptrdiff_t hiStack[kStackDepth];
    int depth = 0;
    ptrdiff_t lo = 0;
    ptrdiff_t hi = ptrdiff_t(count) - 1;
    for (;;) {
        const ptrdiff_t size = hi - lo + 1;
        bool more = false;
        if (size <= kShortRange) {
            // Selection: the largest of lo..hi goes to hi, then hi shrinks.
            while (hi > lo) {
                ptrdiff_t max = lo;
                for (ptrdiff_t p = lo + 1; p <= hi; ++p) {
                    if (cmp(p, max) > 0) {
                        max = p;
                    }
                }
                swp(max, hi);
                --hi;
            }
        } else {
            ptrdiff_t mid = lo + size / 2;
            if (cmp(lo, mid) > 0) {
                swp(lo, mid);
            }
            if (cmp(lo, hi) > 0) {
                swp(lo, hi);
            }
            if (cmp(mid, hi) > 0) {
                swp(mid, hi);
            }
            ptrdiff_t loguy = lo;
            ptrdiff_t higuy = hi;
            for (;;) {
                if (mid > loguy) {
                    do {
                        ++loguy;
                    } while (loguy < mid && cmp(loguy, mid) <= 0);
                }
                if (mid <= loguy) {
                    do {
                        ++loguy;
                    } while (loguy <= hi && cmp(loguy, mid) <= 0);
                }
                do {
                    --higuy;
                } while (higuy > mid && cmp(higuy, mid) > 0);
                if (higuy < loguy) {
                    break;
                }
                swp(loguy, higuy);
                // The partition item moved with the exchange.
                if (mid == higuy) {
                    mid = loguy;
                }
            }
            // Items equal to the partition item stay out of both sides.
            ++higuy;
            if (mid < higuy) {
                do {
                    --higuy;
                } while (higuy > mid && cmp(higuy, mid) == 0);
            }
            if (mid >= higuy) {
                do {
                    --higuy;
                } while (higuy > lo && cmp(higuy, mid) == 0);
            }
            // The larger side waits on the stack; the smaller goes on now.
            if (higuy - lo >= hi - loguy) {
                if (lo < higuy && depth < kStackDepth) {
                    loStack[depth] = lo;
                    hiStack[depth] = higuy;
                    ++depth;
                }
                if (loguy < hi) {
                    lo = loguy;
                    more = true;
                }
            } else {
                if (loguy < hi && depth < kStackDepth) {
                    loStack[depth] = loguy;
                    hiStack[depth] = hi;
                    ++depth;
                }
                if (lo < higuy) {
                    hi = higuy;
                    more = true;
                }
            }
        }
        if (more) {
            continue;
        }
        if (depth == 0) {
            return;
        }
        --depth;
        lo = loStack[depth];
        hi = hiStack[depth];
    }
}

}  // namespace VOZD
