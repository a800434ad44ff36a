// The state of a free-run search: the run being measured and the longest
// one met so far. Shared by the block bitmaps and the word-wise scanners.
#pragma once

#include <cstdint>

namespace api::detail {

struct RunSearch {
    uint64_t wanted = 0;
    uint64_t run = 0;
    uint64_t runStart = 0;
    uint64_t best = 0;
    uint64_t bestStart = 0;
    bool found = false;
    // Every block the passes crossed could be looked at.
    bool complete = true;
    // Whether the longest run is asked for; without it only a run of wanted
    // bits matters.
    bool longest = true;

    // Runs shorter than this cannot change the answer.
    uint64_t Relevant() const { return longest ? best + 1 : wanted; }

    // Adds len free bits starting at pos to the current run.
    bool Grow(uint64_t pos, uint64_t len) {
        if (run == 0)
            runStart = pos;
        run += len;
        found = run >= wanted;
        return found;
    }
    // The current run ends; the earliest of equally long runs stays.
    void End() {
        if (run > best) {
            best = run;
            bestStart = runStart;
        }
        run = 0;
    }
};

// Feeds the free runs among bits [from, to) of bytes to s in order: the
// first continues s's run when bit `from` is free, the last stays open when
// it reaches `to`. base is the number of the array's bit 0. The array holds
// whole 64-bit words up to `to`. True as soon as s has its run.
bool ScanFreeRuns(const void* bytes, uint64_t from, uint64_t to, uint64_t base, RunSearch& s);
bool ScanFreeRunsBe(const void* bytes, uint64_t from, uint64_t to, uint64_t base, RunSearch& s);

}  // namespace api::detail
