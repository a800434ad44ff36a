// The child allocators over a real allocator table: batches kept in cached
// runs, the order runs are handed out in, the next hint, frees, the
// recently-freed mask and its 16-bit stamps, growth from the parent, and
// failures (disk full, no memory, abort) that leave the table as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/tests/alloc_kit.h"

namespace {

using namespace VOZD;
using alloc_test::ChildKit;
using alloc_test::Row;
using alloc_test::Total;

TEST(Refs3ChildAllocator, FirstRequestTakesABatchAndLaterOnesComeFromIt) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 512);
    ASSERT_EQ(k.alloc->Summary().TotalClusters, 512u);
    ASSERT_EQ(k.alloc->Summary().FreeClusters, 512u);
    RANGE runs[4];
    ASSERT_EQ(k.Allocate(4, runs), api::kOk);
    EXPECT_EQ(runs[0].Start, 1024u);
    EXPECT_EQ(runs[0].Length, 4u);
    EXPECT_EQ(k.alloc->CachedClusters(), 252u);
    EXPECT_EQ(k.alloc->CachedConsumed(), 4u);
    EXPECT_EQ(k.alloc->Summary().FreeClusters, 512u - 252u);
    ASSERT_EQ(k.Commit(), api::kOk);
    std::vector<Row> rows = k.TableRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].freeCount, 512 - 252);
    EXPECT_TRUE(alloc_test::Bit(rows[0], 1024 + 251));
    EXPECT_FALSE(alloc_test::Bit(rows[0], 1024 + 252));

    // The next page comes from the batch: the table does not change.
    ASSERT_EQ(k.Allocate(4, runs), api::kOk);
    EXPECT_EQ(runs[0].Start, 1028u);
    EXPECT_EQ(k.alloc->CachedConsumed(), 8u);
    ASSERT_EQ(k.Commit(), api::kOk);
    EXPECT_EQ(k.TableRows(), rows);
}

}  // namespace
