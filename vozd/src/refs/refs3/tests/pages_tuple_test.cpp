/*
 * Checks how a tuple of four cluster numbers is compacted into runs of start and length, and how
 * the compact form lies in memory. Every table case passes through three functions, one filling an
 * array of ranges, one giving just the number of runs and one filling split start and count
 * arrays, and all three have to agree.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_writeplan.h"

namespace {

using VOZD::CRANGE_TUPLE;
using VOZD::LcnTuple;
using VOZD::RANGE;

struct TupleCase {
    LcnTuple tuple;
    std::vector<RANGE> runs;
};

// Runs of consecutive clusters in tuple order; the first 0 entry ends the
// tuple whatever follows it.
TEST(Refs3Tuple, CompactsIntoRuns) {
    const TupleCase cases[] = {
        {{{100, 101, 102, 103}}, {{100, 4}}},
        {{{100, 102, 103, 0}}, {{100, 1}, {102, 2}}},
        {{{100, 0, 5, 6}}, {{100, 1}}},
        {{{100, 101, 102, 200}}, {{100, 3}, {200, 1}}},
        {{{100, 0, 7, 8}}, {{100, 1}}},
        {{{7, 0, 0, 0}}, {{7, 1}}},
        {{{9, 8, 7, 6}}, {{9, 1}, {8, 1}, {7, 1}, {6, 1}}},
        {{{5, 6, 5, 6}}, {{5, 2}, {5, 2}}},
        {{{1, 3, 4, 6}}, {{1, 1}, {3, 2}, {6, 1}}},
    };
    for (const auto& c : cases) {
        RANGE ranges[4] = {};
        const uint32_t n = VOZD::CompactLcnToRange(c.tuple, ranges);
        // Has to stop the test on a mismatch, because n bounds the indexing of c.runs below.
        ASSERT_EQ(n, c.runs.size()) << c.tuple.Lcn[0] << "," << c.tuple.Lcn[1];
        EXPECT_EQ(VOZD::LcnPages(c.tuple), n);
        CRANGE_TUPLE compact{};
        // The nonzero fill proves that the call itself clears the counts after the last run.
        std::fill(std::begin(compact.Count), std::end(compact.Count), 0xEEEEEEEEu);
        EXPECT_EQ(VOZD::CompactLcnToCRange(c.tuple, &compact), n);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(ranges[i].Start, c.runs[i].Start);
            EXPECT_EQ(ranges[i].Length, c.runs[i].Length);
            EXPECT_EQ(compact.Start[i], c.runs[i].Start);
            EXPECT_EQ(compact.Count[i], c.runs[i].Length);
        }
        for (uint32_t i = n; i < 4; ++i) {
            EXPECT_EQ(compact.Start[i], 0u);
            EXPECT_EQ(compact.Count[i], 0u);
        }
    }
}

TEST(Refs3Tuple, RangeTupleLayout) {
    // Four 8-byte starts take bytes 0 to 31 and four 4-byte counts bytes 32 to 47.
    static_assert(sizeof(CRANGE_TUPLE) == 48);
    EXPECT_EQ(offsetof(CRANGE_TUPLE, Start), 0u);
    EXPECT_EQ(offsetof(CRANGE_TUPLE, Count), 32u);
}

}  // namespace
