// Block reference counts over a B+ table on the kit's volume: the row
// layout, the shapes the count changes leave, counts against a model,
// aborts that give every count back, the zero cache, a corrupt table and
// the delete-queue pass.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_refcount.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Backing;
using refs3_test::BPlusKit;

// One row of the table as read back.
struct Row {
    uint64_t start;
    uint64_t length;
    bool array;
    // For array rows the total of all counts in the block, for range rows 0.
    uint32_t sum;
    uint16_t count;                // range rows
    std::vector<uint16_t> counts;  // array rows
};

// Holds a volume and one refcount table on it. Changes made through it stay in the open
// transaction until Commit or Abort, which lets a test look at rows that are not yet committed.
class Refcounts {
public:
    explicit Refcounts(uint32_t clusterSize = 4096, uint64_t clusters = 8192)
        : kit(clusterSize, Backing::Memory, clusters) {}
    ~Refcounts() {
        if (kit.ok()) {
            // The volume must drop its pointer before the table is deleted. Without a working kit
            // there is no volume to tell.
            kit.vol.fs->SetBlockRefcount(nullptr);
        }
        delete refcount;
    }

    bool Start() {
        if (!kit.ok()) {
            return false;
        }
        // The table is allocated from the kit's memory manager, and a failed allocation gives
        // null. If Init fails, the object stays in the member and the destructor deletes it.
        refcount = new (kit.mm()) CmsBlockRefcount(kit.mm(), kit.vol.fs);
        if (refcount == nullptr || refcount->Init(ctx(), nullptr, false) != api::kOk) {
            return false;
        }
        kit.vol.fs->SetBlockRefcount(refcount);
        // The creation is committed here, so that a later Abort takes back only the test's own
        // changes and not the table.
        return Commit() == api::kOk;
    }
    CmsTrCtx* ctx() { return kit.ctx; }

    api::Result Adjust(uint64_t start, uint64_t length, bool increment, uint16_t amount = 1) {
        return refcount->AdjustRefcount(ctx(), RANGE{start, length}, increment, amount);
    }
    api::Result Commit() { return kit.Commit(); }
    api::Result Abort() { return kit.Abort(); }

    // The count of each cluster of [0, end) from GetRefcountMapForRange
    // (the table, not the cache).
    std::vector<uint16_t> Counts(uint64_t end) {
        std::vector<uint16_t> counts(end, 0);
        uint64_t at = 0;
        // A lookup returns one run of equal counts starting at the asked cluster, possibly shorter
        // than asked, so the loop goes on from the end of each run until it reaches the end.
        while (at < end) {
            SmsBlockRefcountMapEntry entry{};
            bool found = false;
            const api::Result st =
                refcount->GetRefcountMapForRange(ctx(), RANGE{at, end - at}, &entry, &found);
            // An empty run would loop forever, and one that starts elsewhere would be written to
            // the wrong clusters. The test fails and gets the counts read so far, with 0 for the
            // rest.
            if (st != api::kOk || entry.Length == 0 || entry.Start != at) {
                ADD_FAILURE() << "lookup at " << at << ": " << std::hex << st;
                break;
            }
            for (uint64_t i = 0; i < entry.Length; ++i) {
                counts[at + i] = entry.Count;
            }
            at += entry.Length;
        }
        // Empties the zero cache, so that nothing left by these lookups can answer a later one.
        refcount->ZeroCache().DeleteAll();
        return counts;
    }

    // Every row, in key order.
    std::vector<Row> Rows() {
        std::vector<Row> rows;
        uint64_t at = 0;
        // The bound ends the walk over a damaged table whose rows do not move forward.
        for (int guard = 0; guard < 100000; ++guard) {
            // A key is a start and a length, 16 bytes. A length of 1 asks for the row at this
            // cluster or the next one after it, so gaps between rows are skipped.
            uint64_t bytes[2] = {at, 1};
            CmsKey key{16, reinterpret_cast<const uint8_t*>(bytes)};
            SmsLookupStack stack{};
            CmsRow row;
            const api::Result st = refcount->Table()->PinNextInIndex(ctx(), &key, kRefs3EnumForward,
                                                                     0, &row, &stack, nullptr);
            if (st != api::kOk) {
                // Running out of rows is the expected end; any other status fails the test.
                EXPECT_EQ(st, api::kNtNoMoreMatches);
                break;
            }
            SmsBlockRefcountMapEntry head{};
            std::memcpy(&head, row.Value, sizeof(head));
            // In an array row the head's count is really the first element of the array, so
            // callers compare the counts vector for such rows.
            Row r{head.Start, head.Length, head.IsArray(), head.Sum, head.Count, {}};
            EXPECT_EQ(head.Version, kRefs3RefcountEntryVersion);
            if (r.array) {
                EXPECT_EQ(row.ValueLength, kRefs3RefcountArrayEntrySize);
                r.counts.resize(kRefs3RefcountBlock);
                // The 1024 counts of two bytes each begin at byte 28, inside what would be the
                // 32-byte range form.
                std::memcpy(r.counts.data(), row.Value + 28, kRefs3RefcountBlock * 2);
            } else {
                EXPECT_EQ(row.ValueLength, kRefs3RefcountRangeEntrySize);
            }
            // The row's bytes are valid only while it is pinned, so everything has been copied by
            // now.
            ctx()->CleanupLookupStack(&stack);
            rows.push_back(r);
            // The next search starts behind this row, so no row is seen twice.
            at = head.Start + head.Length;
        }
        return rows;
    }

    // The rows keep the layout's rules: block-aligned, array rows one block
    // with their sum, no overlap.
    void CheckRows() {
        uint64_t end = 0;
        for (const Row& r : Rows()) {
            // Gaps between rows are allowed, since clusters without a row count as 0. Only a row
            // that starts before the previous one ended is wrong.
            EXPECT_GE(r.start, end) << "overlap at " << r.start;
            EXPECT_EQ(r.start % kRefs3RefcountBlock, 0u);
            if (r.array) {
                EXPECT_EQ(r.length, kRefs3RefcountBlock);
                uint32_t sum = 0;
                for (uint16_t c : r.counts) {
                    sum += c;
                }
                // The stored sum has to follow every change of a single count.
                EXPECT_EQ(r.sum, sum) << "array at " << r.start;
            } else {
                EXPECT_EQ(r.length % kRefs3RefcountBlock, 0u);
                EXPECT_EQ(r.sum, 0u);
            }
            end = r.start + r.length;
        }
    }

    BPlusKit kit;
    // Its memory comes from the kit, so it is deleted in the destructor's body, before the kit
    // member goes.
    CmsBlockRefcount* refcount = nullptr;
};

// Builds the counts of one block with 1 in the given half-open ranges. The positions are offsets
// within the block, not cluster numbers.
std::vector<uint16_t> Counts1024(std::initializer_list<std::pair<uint64_t, uint64_t>> ones) {
    std::vector<uint16_t> v(kRefs3RefcountBlock, 0);
    for (auto [from, to] : ones) {
        for (uint64_t i = from; i < to; ++i) {
            v[i] = 1;
        }
    }
    return v;
}

TEST(RefcountLayout, RowsAndUndoRecordAsStored) {
    // A range row built by hand: {2048, 4096}, version 1, count 3.
    const uint8_t bytes[32] = {0x00, 0x08, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0,
                               1,    0,    0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 3, 0, 0, 0};
    // Numbers are stored low byte first: 00 08 is 0x0800 = 2048 and 00 10 is 0x1000 = 4096. The
    // version is at byte 16 and the count at byte 28.
    SmsBlockRefcountMapEntry e{};
    std::memcpy(&e, bytes, sizeof(e));
    EXPECT_EQ(e.Start, 2048u);
    EXPECT_EQ(e.Length, 4096u);
    EXPECT_EQ(e.Version, 1u);
    EXPECT_FALSE(e.IsArray());
    EXPECT_EQ(e.Count, 3);

    // An array row: the first count at byte 28, the 1024th at 2074, four
    // zero bytes after it.
    SmsBlockRefcountArray a{};
    a.EntryFlags = kRefs3RefcountArray;
    a.Counts[0] = 7;
    a.Counts[1023] = 9;
    uint8_t raw[kRefs3RefcountArrayEntrySize];
    std::memcpy(raw, &a, sizeof(raw));
    // The flag that tells an array row from a range row is at byte 20, the same place in both
    // forms, so a reader can look at the head before it knows the form.
    EXPECT_EQ(raw[20], 1);
    EXPECT_EQ(raw[28], 7);
    EXPECT_EQ(raw[28 + 2 * 1023], 9);
    SmsBlockRefcountMapEntry head{};
    std::memcpy(&head, raw, sizeof(head));
    EXPECT_TRUE(head.IsArray());
    EXPECT_EQ(head.Count, 7);  // the first count is the range form's count

    const SmsRefcountUndo undo{0x1122, 0x33, 1, 1, 0x4455};
    uint8_t u[20];
    // The fields end at byte 20, so exactly that much is compared: two 8-byte numbers, two single
    // bytes and a 2-byte amount, low byte first.
    std::memcpy(u, &undo, sizeof(u));
    EXPECT_EQ(u[0], 0x22);
    EXPECT_EQ(u[8], 0x33);
    EXPECT_EQ(u[16], 1);
    EXPECT_EQ(u[17], 1);
    EXPECT_EQ(u[18], 0x55);
    EXPECT_EQ(u[19], 0x44);
}

// The shapes the count changes leave in the table.
TEST(RefcountShapes, ChangesLeaveTheRowsTheLayoutAsks) {
    // The operations of a case run in order in one transaction, each with the status it must
    // return. The rows are compared after the last of them.
    struct Op {
        uint64_t start;
        uint64_t length;
        bool increment;
        uint16_t amount;
        api::Result status;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::vector<Row> rows;
    };
    // Block 2048 after cluster 3000 was raised once more: every count is 1 except the one at index
    // 952, so its sum is 1024 + 1 = 1025.
    std::vector<uint16_t> block2048(kRefs3RefcountBlock, 1);
    block2048[3000 - 2048] = 2;
    // Blocks with one common count are range rows, mixed blocks are array rows. [1000, 1100)
    // touches two blocks, with 1024 - 1000 = 24 counts in the first and 76 in the second. A
    // refused increment changes nothing at all: with cluster 5 at the limit, its neighbours in [0,
    // 10) stay at 0.
    const std::vector<Case> cases = {
        {"[1000, 1100) on an empty table: two array rows",
         {{1000, 100, true, 1, api::kOk}},
         {{0, 1024, true, 24, 0, Counts1024({{1000, 1024}})},
          {1024, 1024, true, 76, 0, Counts1024({{0, 76}})}}},
        {"[2048, 6144): one range row",
         {{2048, 4096, true, 1, api::kOk}},
         {{2048, 4096, false, 0, 1, {}}}},
        {"cluster 3000 inside {2048, 4096}: an array row and the rest",
         {{2048, 4096, true, 1, api::kOk}, {3000, 1, true, 1, api::kOk}},
         {{2048, 1024, true, 1025, 0, block2048}, {3072, 3072, false, 0, 1, {}}}},
        {"decrementing clusters without rows changes nothing",
         {{100, 5000, false, 1, api::kOk}},
         {}},
        {"a range row at 8175 is not raised",
         {{0, 1024, true, kRefs3RefcountMax, api::kOk}, {0, 1024, true, 1, api::kNtRefcountLimit}},
         {{0, 1024, false, 0, kRefs3RefcountMax, {}}}},
        {"an array count at 8175 is not raised, nor its neighbours",
         {{5, 1, true, kRefs3RefcountMax, api::kOk}, {0, 10, true, 1, api::kNtRefcountLimit}},
         {{0, 1024, true, kRefs3RefcountMax, 0,
           [] {
               std::vector<uint16_t> v(kRefs3RefcountBlock, 0);
               v[5] = kRefs3RefcountMax;
               return v;
           }()}}},
    };
    // The cases above are const, so the one whose expected arrays are filled by loops is added to
    // a copy.
    std::vector<Case> table = cases;
    {
        // [0, 4096) at 2, then [1500, 2500) down by one: block 0 keeps its
        // count as a range row, blocks 1024 and 2048 become arrays, 3072 on
        // stays a range row.
        std::vector<uint16_t> b1(kRefs3RefcountBlock, 2);
        // Offsets 476 to 1023 drop to 1. These are 548 clusters, so the sum is 2 * 1024 - 548 =
        // 1500.
        for (uint64_t i = 1500 - 1024; i < 1024; ++i) {
            b1[i] = 1;
        }
        std::vector<uint16_t> b2(kRefs3RefcountBlock, 2);
        // Offsets 0 to 451 drop to 1. These are 452 clusters, so the sum is 2048 - 452 = 1596.
        for (uint64_t i = 0; i < 2500 - 2048; ++i) {
            b2[i] = 1;
        }
        table.push_back({"a decrement splits a range row at both ends",
                         {{0, 4096, true, 2, api::kOk}, {1500, 1000, false, 1, api::kOk}},
                         {{0, 1024, false, 0, 2, {}},
                          {1024, 1024, true, 1500, 0, b1},
                          {2048, 1024, true, 1596, 0, b2},
                          {3072, 1024, false, 0, 2, {}}}});
    }
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        Refcounts r;
        ASSERT_TRUE(r.Start());
        for (const Op& op : c.ops) {
            EXPECT_EQ(r.Adjust(op.start, op.length, op.increment, op.amount), op.status);
        }
        const std::vector<Row> rows = r.Rows();
        // The number of rows is asserted first, because the loop reads both lists with one index.
        ASSERT_EQ(rows.size(), c.rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i].start, c.rows[i].start);
            EXPECT_EQ(rows[i].length, c.rows[i].length);
            EXPECT_EQ(rows[i].array, c.rows[i].array);
            EXPECT_EQ(rows[i].sum, c.rows[i].sum);
            // Only the form in use is compared: the counts of an array row or the single count of
            // a range row.
            if (c.rows[i].array) {
                EXPECT_EQ(rows[i].counts, c.rows[i].counts);
            } else {
                EXPECT_EQ(rows[i].count, c.rows[i].count);
            }
        }
        r.CheckRows();
        // The transaction must still commit after a refused change.
        EXPECT_EQ(r.Commit(), api::kOk);
    }
}

// Random changes against a model of every cluster's count, on both
// cluster sizes, some transactions aborted; the rows keep their rules
// throughout.
TEST(RefcountModel, CountsFollowTheModel) {
    for (uint32_t clusterSize : {4096u, 65536u}) {
        SCOPED_TRACE(clusterSize);
        // 8192 clusters span eight blocks. 512 clusters are less than one block, so there the
        // whole volume fits into a single row.
        const uint64_t clusters = clusterSize == 4096 ? 8192 : 512;
        Refcounts r(clusterSize, clusters);
        ASSERT_TRUE(r.Start());
        std::vector<uint16_t> model(clusters, 0);
        std::vector<uint16_t> committed = model;
        // The fixed seed makes each run repeat the same changes, so a failing step can be
        // reproduced.
        std::mt19937_64 rng(clusterSize);
        for (int step = 0; step < 300; ++step) {
            const uint64_t start = rng() % clusters;
            // At least one cluster is left from any start, so the modulus is not 0 and the range
            // ends within the volume. Lengths up to 2600 can cover a whole block and parts of both
            // its neighbours.
            const uint64_t length = 1 + rng() % std::min<uint64_t>(clusters - start, 2600);
            const bool increment = rng() % 3 != 0;
            // At most 3 per step over 300 steps gives 900, far below the limit of 8175, so every
            // change has to succeed.
            const uint16_t amount = uint16_t(1 + rng() % 3);
            ASSERT_EQ(r.Adjust(start, length, increment, amount), api::kOk) << step;
            for (uint64_t c = start; c < start + length; ++c) {
                // Decrements stop at 0 in the model as they must in the table: 1 minus 3 stays 0
                // and does not wrap to 65534.
                model[c] = increment ? uint16_t(model[c] + amount)
                                     : uint16_t(model[c] - std::min(model[c], amount));
            }
            // Ten changes share each transaction, so an abort has to undo several overlapping
            // changes in the right order. The counts are compared before the transaction ends and,
            // if it is aborted, once more after.
            if (step % 10 == 9) {
                ASSERT_EQ(r.Counts(clusters), model) << step;
                r.CheckRows();
                // A third of the transactions are aborted: every count goes
                // back to the last commit.
                if (rng() % 3 == 0) {
                    ASSERT_EQ(r.Abort(), api::kOk) << step;
                    // The model follows the abort, or the next round would expect counts the table
                    // has given back.
                    model = committed;
                    ASSERT_EQ(r.Counts(clusters), model) << step;
                    r.CheckRows();
                } else {
                    ASSERT_EQ(r.Commit(), api::kOk);
                    committed = model;
                }
            }
        }
        // Outside the volume: refused, nothing changes.
        EXPECT_EQ(r.Adjust(clusters - 1, 2, true), api::kNtInvalidParameter);
        // The refused range began at the last valid cluster, whose count must be unchanged too.
        EXPECT_EQ(r.Counts(clusters), model);
    }
}

// Aborting the transaction gives every count back, increments and
// decrements alike (a decrement leaves counts of 0 at 0, and its abort
// does not raise them).
TEST(RefcountAbort, AbortRestoresCounts) {
    Refcounts r;
    ASSERT_TRUE(r.Start());
    // The base has clusters at 0, 1, 2 and 3: [0, 4096) at 2, thirty from 1000 on at 3, ten from
    // 5000 on at 1, and the rest without a count.
    ASSERT_EQ(r.Adjust(0, 4096, true, 2), api::kOk);
    ASSERT_EQ(r.Adjust(1000, 30, true, 1), api::kOk);
    ASSERT_EQ(r.Adjust(5000, 10, true, 1), api::kOk);
    ASSERT_EQ(r.Commit(), api::kOk);
    const std::vector<uint16_t> before = r.Counts(8192);

    struct Case {
        const char* name;
        uint64_t start;
        uint64_t length;
        bool increment;
        uint16_t amount;
    };
    // The decrement by 2 takes the ten clusters at 1 down to 0. Its undo has to add back the 1
    // that was really taken; adding 2 would leave them shared once too often.
    const Case cases[] = {
        {"an increment over rows and gaps", 900, 5000, true, 3},
        {"a decrement of shared and unshared clusters", 900, 5000, false, 1},
        {"a decrement by more than some counts", 990, 4200, false, 2},
        {"an increment inside one array row", 1001, 5, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(r.Adjust(c.start, c.length, c.increment, c.amount), api::kOk);
        // A second change in an empty area makes the abort undo two changes, one of which created
        // its row.
        ASSERT_EQ(r.Adjust(6000, 100, true, 1), api::kOk);
        // Makes sure that the changes took effect, since otherwise the comparison after the abort
        // would prove nothing.
        ASSERT_NE(r.Counts(8192), before);
        EXPECT_EQ(r.Abort(), api::kOk) << r.kit.vol.services.Lines();
        EXPECT_EQ(r.Counts(8192), before);
        // Equal counts can still lie in badly formed rows, so the layout is checked on its own.
        r.CheckRows();
    }
    // DecrementRefcount, the delete queue's form, is undone the same way.
    ASSERT_EQ(r.refcount->DecrementRefcount(r.ctx(), RANGE{950, 3000}), api::kOk);
    // The range [950, 3950) starts and ends inside blocks, so the undo has to deal with rows that
    // were split.
    EXPECT_EQ(r.Abort(), api::kOk);
    EXPECT_EQ(r.Counts(8192), before);
    r.CheckRows();
}

// A change that runs out of memory anywhere leaves every count as it was;
// one that gets through leaves the new counts.
TEST(RefcountAbort, OutOfMemoryChangesNothing) {
    Refcounts r;
    ASSERT_TRUE(r.Start());
    ASSERT_EQ(r.Adjust(0, 4096, true, 1), api::kOk);
    ASSERT_EQ(r.Commit(), api::kOk);
    const std::vector<uint16_t> before = r.Counts(8192);
    std::vector<uint16_t> after = before;
    // The range [1000, 5100) covers clusters that have a row and, from 4096 on, clusters that have
    // none, so both changing and adding rows can fail.
    for (uint64_t c = 1000; c < 5100; ++c) {
        ++after[c];
    }
    bool succeeded = false;
    int failures = 0;
    // Each round allows one more allocation, which moves the failure one step further into the
    // change until it gets through. The bound of 400 only stops a change that never succeeds.
    for (int64_t allow = 0; allow < 400 && !succeeded; ++allow) {
        SCOPED_TRACE(allow);
        r.kit.vol.memory.allow = allow;
        const api::Result st = r.Adjust(1000, 4100, true, 1);
        // The limit is lifted before anything else runs, because reading the counts and aborting
        // need memory as well.
        r.kit.vol.memory.allow = -1;
        if (st == api::kOk) {
            succeeded = true;
            EXPECT_EQ(r.Counts(8192), after);
            ASSERT_EQ(r.Commit(), api::kOk);
        } else {
            ++failures;
            // The counts are already back before the abort: a failed change undoes itself. The
            // abort after it must then not undo anything a second time.
            EXPECT_EQ(r.Counts(8192), before);
            r.CheckRows();
            ASSERT_EQ(r.Abort(), api::kOk);
            EXPECT_EQ(r.Counts(8192), before);
        }
    }
    EXPECT_TRUE(succeeded);
    // Several rounds must really have failed; a limit without effect would let the first round
    // succeed and test nothing.
    EXPECT_GT(failures, 3);
}

TEST(RefcountCache, ZeroCacheAnswersAndForgets) {
    Refcounts r;
    ASSERT_TRUE(r.Start());
    // On a table without rows this fills the cache with zeros, so the lookup below finds its range
    // there.
    ASSERT_EQ(r.refcount->InitCache(r.ctx()), api::kOk);
    SmsBlockRefcountMapEntry e{};
    ASSERT_EQ(r.refcount->LookupCache(r.ctx(), RANGE{500, 20}, &e), api::kOk);
    EXPECT_EQ(e.Start, 500u);
    // The answer is cut to the range asked for, although the cached zeros reach further.
    EXPECT_EQ(e.Length, 20u);
    EXPECT_EQ(e.Count, 0);

    // Without a context the cache still answers, the table does not.
    RANGE out{};
    uint16_t count = 9;
    // A null context cannot reach the table, so success here proves that the answer came from the
    // cache. The count starts at 9 to show that it was written.
    EXPECT_EQ(r.refcount->GetNextRange(nullptr, RANGE{500, 20}, &out, &count), api::kOk);
    EXPECT_EQ(count, 0);

    // An increment makes the cached zeros wrong: they leave the cache.
    ASSERT_EQ(r.Adjust(505, 3, true, 1), api::kOk);
    // Only the first run of equal counts comes back: [500, 505) at 0, ending where the raised
    // clusters begin.
    ASSERT_EQ(r.refcount->GetNextRange(r.ctx(), RANGE{500, 20}, &out, &count), api::kOk);
    EXPECT_EQ(out.Start, 500u);
    EXPECT_EQ(out.Length, 5u);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(r.refcount->GetNextRange(r.ctx(), RANGE{505, 15}, &out, &count), api::kOk);
    // The run [505, 508) ends where the count changes back to 0, not at the end of the range asked
    // for.
    EXPECT_EQ(out.Length, 3u);
    EXPECT_EQ(count, 1);
    // Counts other than 0 are not cached, so without a context the caller is told that more work
    // is needed rather than given a wrong 0.
    EXPECT_EQ(r.refcount->GetNextRange(nullptr, RANGE{505, 15}, &out, &count),
              api::kNtMoreProcessingRequired);

    // A table with rows puts nothing in the cache at InitCache.
    r.refcount->ZeroCache().DeleteAll();
    ASSERT_EQ(r.refcount->InitCache(r.ctx()), api::kOk);
    // With rows present not every cluster is 0, and a cache filled as for an empty table would
    // hide their counts.
    EXPECT_TRUE(r.refcount->ZeroCache().IsEmpty());

    // An aborted decrement that the cache saw as zeros leaves no stale zero.
    ASSERT_EQ(r.Commit(), api::kOk);
    ASSERT_EQ(r.refcount->DecrementRefcount(r.ctx(), RANGE{505, 3}), api::kOk);
    // This read sees the uncommitted 0 and may put it in the cache, which is what the abort then
    // has to deal with.
    ASSERT_EQ(r.refcount->GetNextRange(r.ctx(), RANGE{505, 3}, &out, &count), api::kOk);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(r.Abort(), api::kOk);
    ASSERT_EQ(r.refcount->GetNextRange(r.ctx(), RANGE{505, 3}, &out, &count), api::kOk);
    // A 0 left in the cache would make a shared cluster look unshared, and it could be freed while
    // still in use.
    EXPECT_EQ(count, 1);
}

// Rows that break the layout make the table corrupt: every cluster it
// cannot vouch for counts as shared (8175) and is never freed.
TEST(RefcountCorrupt, MalformedRowsCountAsShared) {
    struct Case {
        const char* name;
        SmsBlockRefcountMapEntry head;
        bool array;
        // The array's counts are all 0 and so is its right sum, which makes any other value here
        // wrong.
        uint32_t sumOffset;  // array rows: added to the right sum
    };
    const Case cases[] = {
        {"range row not block-aligned", {1000, 1024, 1, 0, 0, 1, 0}, false, 0},
        {"range row count above the highest", {1024, 1024, 1, 0, 0, 9000, 0}, false, 0},
        {"array row with a wrong sum", {1024, 1024, 1, kRefs3RefcountArray, 0, 0, 0}, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Refcounts r;
        ASSERT_TRUE(r.Start());
        std::vector<uint8_t> value(c.array ? kRefs3RefcountArrayEntrySize
                                           : kRefs3RefcountRangeEntrySize);
        SmsBlockRefcountMapEntry head = c.head;
        if (c.array) {
            head.Sum = c.sumOffset;
        }
        std::memcpy(value.data(), &head, sizeof(head));
        // The key is the first 16 bytes of the value, the row's start and length, so both point to
        // the same buffer.
        CmsRow row(value.data(), 16, value.data(), uint32_t(value.size()));
        // The row goes straight into the tree, past the code that changes counts and keeps to the
        // layout.
        ASSERT_EQ(
            r.refcount->Table()->AddToIndex(r.ctx(), &row, 50, 0, nullptr, nullptr, nullptr, 0),
            api::kOk);
        SmsBlockRefcountMapEntry out{};
        bool found = true;
        // The lookup succeeds on a broken row and gives the highest count for exactly the clusters
        // asked for. Too high a count only keeps space in use, while too low a one could free
        // shared data.
        ASSERT_EQ(
            r.refcount->GetRefcountMapForRange(r.ctx(), RANGE{c.head.Start + 2, 4}, &out, &found),
            api::kOk);
        EXPECT_EQ(out.Count, kRefs3RefcountMax);
        EXPECT_EQ(out.Start, c.head.Start + 2);
        EXPECT_EQ(out.Length, 4u);
        // The volume is also marked as needing a check, so the damage is on record even though the
        // lookup reported success.
        EXPECT_NE(r.kit.vol.fs->GetVolumeFlags() & kRefs3VolumeNeedsCheck, 0u);
        // A change over it is refused; nothing is written.
        EXPECT_EQ(r.Adjust(c.head.Start, 8, true), api::kNtCorruptTable);
        // The abort still works on the corrupt table, and it takes the bad row out with it.
        EXPECT_EQ(r.Abort(), api::kOk);
    }
}

// Cutting a range row changes its start and length and keeps its count, as each cluster in the row
// has the same one.
TEST(RefcountSplice, CutsARowToARange) {
    SmsBlockRefcountMapEntry source{2048, 4096, 1, 0, 0, 6, 0};
    // Key and value share the same memory, because the row's value starts with its 16-byte key.
    CmsRow row(&source, 16, &source, sizeof(source));
    uint8_t buffer[32] = {};
    CmsRow out;
    ASSERT_EQ(CmsBlockRefcount::SpliceRangeOnAbort(nullptr, row, RANGE{3072, 1024}, buffer,
                                                   sizeof(buffer), &out),
              api::kOk);
    SmsBlockRefcountMapEntry cut{};
    std::memcpy(&cut, buffer, sizeof(cut));
    EXPECT_EQ(cut.Start, 3072u);
    EXPECT_EQ(cut.Length, 1024u);
    EXPECT_EQ(cut.Count, 6);
    // The cut row gets its key from the new start and length, not from the source.
    EXPECT_EQ(out.Key.Length, 16u);
    EXPECT_EQ(out.ValueLength, 32u);
    // 16 bytes would hold the key but not the 32-byte row, so the call is refused.
    EXPECT_EQ(
        CmsBlockRefcount::SpliceRangeOnAbort(nullptr, row, RANGE{3072, 1024}, buffer, 16, &out),
        api::kNtInvalidParameter);
}

// ---- the delete-queue pass ----

class Queues {
public:
    // Either map may be null when memory runs out; the destructor allows for that.
    explicit Queues(Refcounts& r) {
        queue = CmsContainerRangeMap::Create(r.kit.mm(), kShift, 64);
        processed = CmsContainerRangeMap::Create(r.kit.mm(), kShift, 64);
    }
    ~Queues() {
        for (CmsContainerRangeMap* m : {queue, processed}) {
            if (m != nullptr) {
                // The runs still in the map are freed before the map itself.
                m->DeleteAll();
                delete m;
            }
        }
    }
    Queues(const Queues&) = delete;
    Queues& operator=(const Queues&) = delete;

    // Runs not done, as {start, length}, sorted.
    static std::vector<std::pair<uint64_t, uint64_t>> Runs(CmsContainerRangeMap* map) {
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        SmsHashQuickIndex at{};
        // Walks the hash container by container, and within each container its list of runs.
        for (SmsHashEntry* e = map->Hash()->Next(&at); e != nullptr; e = map->Hash()->Next(&at)) {
            auto* head = reinterpret_cast<SmsContainerRangeMapListHead*>(e);
            for (auto* run = head->First; run != nullptr; run = run->Next) {
                // Runs marked done are still linked in the list but no longer count as waiting.
                if ((run->Flags & kCrmRunDone) == 0) {
                    // A run stores its offset within its container. Container 1 and offset 8 give
                    // 4096 + 8 = cluster 4104.
                    runs.push_back({(head->Container() << kShift) | run->Offset, run->Length});
                }
            }
        }
        // The hash has no useful order, so the runs are sorted for comparison.
        std::sort(runs.begin(), runs.end());
        return runs;
    }
    // Adds up the runs each container says it has, to be compared with the total the map keeps for
    // itself.
    static uint64_t Entries(CmsContainerRangeMap* map) {
        uint64_t n = 0;
        SmsHashQuickIndex at{};
        for (SmsHashEntry* e = map->Hash()->Next(&at); e != nullptr; e = map->Hash()->Next(&at)) {
            n += reinterpret_cast<SmsContainerRangeMapListHead*>(e)->RunCount;
        }
        return n;
    }

    // The maps are created with this shift and Runs turns offsets back into clusters with it, so
    // both must use the same value.
    static constexpr uint8_t kShift = 12;
    CmsContainerRangeMap* queue = nullptr;
    CmsContainerRangeMap* processed = nullptr;
};

TEST(RefcountDeleteQueue, SharedPartsLoseACountUnsharedPartsAreFreed) {
    Refcounts r;
    ASSERT_TRUE(r.Start());
    // [4096, 4104) shared once, [4104, 4112) not; [5000, 5010) shared twice.
    ASSERT_EQ(r.Adjust(4096, 8, true, 1), api::kOk);
    ASSERT_EQ(r.Adjust(5000, 10, true, 2), api::kOk);
    ASSERT_EQ(r.Commit(), api::kOk);

    Queues q(r);
    ASSERT_NE(q.queue, nullptr);
    ASSERT_NE(q.processed, nullptr);
    ASSERT_EQ(
        q.queue->AddRange(r.ctx(), RANGE{4096, 16}, nullptr, 0, 0, 0, false, nullptr, nullptr),
        api::kOk);
    ASSERT_EQ(
        q.queue->AddRange(r.ctx(), RANGE{5000, 10}, nullptr, 0, 0, 0, false, nullptr, nullptr),
        api::kOk);
    ASSERT_EQ(q.queue->AddRange(r.ctx(), RANGE{6000, 4}, nullptr, 0, 0, 0, false, nullptr, nullptr),
              api::kOk);
    // 16 + 10 + 4 = 30 clusters are queued. The pass takes off the 8 and 10 that were shared and
    // leaves the 12 it hands on.
    uint64_t queued = 30;
    ASSERT_EQ(r.refcount->ProcessDeleteQueue(r.ctx(), q.queue, q.processed, &queued), api::kOk);
    // The shared half lost its count and is not freed; the unshared parts
    // wait in the processed queue; the twice-shared run keeps one count.
    EXPECT_EQ(Queues::Runs(q.processed),
              (std::vector<std::pair<uint64_t, uint64_t>>{{4104, 8}, {6000, 4}}));
    // The queue is empty although not all was freed, as a shared part is finished once it has lost
    // its count.
    EXPECT_EQ(q.queue->TotalEntries(), 0u);
    EXPECT_EQ(q.processed->TotalEntries(), Queues::Entries(q.processed));
    EXPECT_EQ(queued, 12u);
    const std::vector<uint16_t> counts = r.Counts(8192);
    // Both halves end at 0 for different reasons: the first was lowered from 1, the second had no
    // count and must not go below 0.
    for (uint64_t c = 4096; c < 4112; ++c) {
        EXPECT_EQ(counts[c], 0) << c;
    }
    for (uint64_t c = 5000; c < 5010; ++c) {
        EXPECT_EQ(counts[c], 1) << c;
    }
    ASSERT_EQ(r.Commit(), api::kOk);
}

// A cloned cluster is freed only when its last owner frees it: each of
// three owners queues it, and only the third pass hands it on.
TEST(RefcountDeleteQueue, SharedClusterWaitsForItsLastOwner) {
    Refcounts r;
    ASSERT_TRUE(r.Start());
    // A count says how many owners there are besides one, so 2 stands for three owners.
    ASSERT_EQ(r.Adjust(7000, 3, true, 2), api::kOk);
    ASSERT_EQ(r.Commit(), api::kOk);
    for (int owner = 0; owner < 3; ++owner) {
        SCOPED_TRACE(owner);
        // Each owner gets fresh queues, so a run handed on in one pass cannot be mistaken for the
        // result of a later one.
        Queues q(r);
        ASSERT_EQ(
            q.queue->AddRange(r.ctx(), RANGE{7000, 3}, nullptr, 0, 0, 0, false, nullptr, nullptr),
            api::kOk);
        // The counter of queued clusters is optional, and null is passed where a test does not
        // need it.
        ASSERT_EQ(r.refcount->ProcessDeleteQueue(r.ctx(), q.queue, q.processed, nullptr), api::kOk);
        ASSERT_EQ(r.Commit(), api::kOk);
        const auto freed = Queues::Runs(q.processed);
        if (owner < 2) {
            EXPECT_TRUE(freed.empty());
            // After the first pass one further owner is left, after the second none: 2 - 1 = 1,
            // then 0. Only a pass that finds 0 hands the clusters on.
            EXPECT_EQ(r.Counts(8192)[7001], 1 - owner);
        } else {
            EXPECT_EQ(freed, (std::vector<std::pair<uint64_t, uint64_t>>{{7000, 3}}));
        }
    }
}

// A run that carries checksum data is taken only whole: wholly unshared it
// goes on to be freed with its data; partly shared it stays queued as it
// was, and nothing is decremented or freed.
TEST(RefcountDeleteQueue, RunsWithDataAreNeverCut) {
    Refcounts r;
    ASSERT_TRUE(r.Start());
    // Only clusters 4100 and 4101 are shared. They lie in the middle of the second run tested,
    // [4096, 4104), so handing on its unshared parts would mean cutting it.
    ASSERT_EQ(r.Adjust(4100, 2, true, 1), api::kOk);
    ASSERT_EQ(r.Commit(), api::kOk);
    std::vector<uint8_t> data(4096, 0x5A);
    {
        Queues q(r);
        ASSERT_EQ(q.queue->AddRange(r.ctx(), RANGE{4200, 8}, data.data(), uint32_t(data.size()), 1,
                                    0, false, nullptr, nullptr),
                  api::kOk);
        // No cluster of [4200, 4208) has a count, so the whole run moves on in one piece.
        ASSERT_EQ(r.refcount->ProcessDeleteQueue(r.ctx(), q.queue, q.processed, nullptr), api::kOk);
        EXPECT_EQ(Queues::Runs(q.processed),
                  (std::vector<std::pair<uint64_t, uint64_t>>{{4200, 8}}));
        ASSERT_EQ(r.Commit(), api::kOk);
    }
    {
        Queues q(r);
        ASSERT_EQ(q.queue->AddRange(r.ctx(), RANGE{4096, 8}, data.data(), uint32_t(data.size()), 1,
                                    0, false, nullptr, nullptr),
                  api::kOk);
        // The pass has to see that the run is partly shared before it lowers any count, since the
        // run stays queued and would otherwise lose counts again on the next pass.
        EXPECT_EQ(r.refcount->ProcessDeleteQueue(r.ctx(), q.queue, q.processed, nullptr),
                  api::kErrNotSupported);
        // After the refusal there is nothing to undo, so the transaction is committed and the
        // counts are then read from the committed state.
        ASSERT_EQ(r.Commit(), api::kOk);
        EXPECT_EQ(Queues::Runs(q.queue), (std::vector<std::pair<uint64_t, uint64_t>>{{4096, 8}}));
        EXPECT_TRUE(Queues::Runs(q.processed).empty());
        const std::vector<uint16_t> counts = r.Counts(8192);
        EXPECT_EQ(counts[4100], 1);
        EXPECT_EQ(counts[4101], 1);
    }
}

// Out of memory anywhere in the pass: every cluster is either still queued
// with its count, or decremented and gone, or handed on unshared; none is
// lost and none freed while shared.
TEST(RefcountDeleteQueue, OutOfMemoryKeepsEveryClusterAccountedFor) {
    int failures = 0;
    bool succeeded = false;
    for (int64_t allow = 0; allow < 200 && !succeeded; ++allow) {
        SCOPED_TRACE(allow);
        // Every round needs a new volume, because a pass that failed halfway keeps what it had
        // already done.
        Refcounts r;
        ASSERT_TRUE(r.Start());
        ASSERT_EQ(r.Adjust(4100, 4, true, 1), api::kOk);
        ASSERT_EQ(r.Adjust(4110, 2, true, 1), api::kOk);
        ASSERT_EQ(r.Commit(), api::kOk);
        Queues q(r);
        // The queued run [4096, 4116) holds two shared pieces, 4100 to 4103 and 4110 to 4111, so
        // the pass has to cut it into five parts and can fail between any of them.
        ASSERT_EQ(
            q.queue->AddRange(r.ctx(), RANGE{4096, 20}, nullptr, 0, 0, 0, false, nullptr, nullptr),
            api::kOk);
        r.kit.vol.memory.allow = allow;
        const api::Result st =
            r.refcount->ProcessDeleteQueue(r.ctx(), q.queue, q.processed, nullptr);
        r.kit.vol.memory.allow = -1;
        // The transaction is committed even after a failure. What the pass had finished by then
        // must be right as it stands, without an abort to tidy up.
        ASSERT_EQ(r.Commit(), api::kOk);
        const std::vector<uint16_t> counts = r.Counts(8192);
        // The marks are added, so a cluster found in both queues gets 3. It then falls into the
        // last branch below and fails there.
        std::vector<int> where(20, 0);  // 1 queued, 2 handed on
        for (auto [s, n] : Queues::Runs(q.queue)) {
            for (uint64_t c = s; c < s + n; ++c) {
                where[c - 4096] += 1;
            }
        }
        for (auto [s, n] : Queues::Runs(q.processed)) {
            for (uint64_t c = s; c < s + n; ++c) {
                where[c - 4096] += 2;
            }
        }
        for (uint64_t i = 0; i < 20; ++i) {
            const uint64_t c = 4096 + i;
            const bool shared = (c >= 4100 && c < 4104) || (c >= 4110 && c < 4112);
            // Still queued means not yet handled, so a shared cluster must still have its count,
            // or a later pass would lower it twice.
            if (where[i] == 1) {
                EXPECT_EQ(counts[c], shared ? 1 : 0) << c;
            } else if (where[i] == 2) {
                EXPECT_FALSE(shared) << c;
            } else {
                // A cluster in neither queue must have been shared and have lost its one count. An
                // unshared one here would be lost space.
                EXPECT_EQ(where[i], 0) << c;
                EXPECT_TRUE(shared) << c;
                EXPECT_EQ(counts[c], 0) << c;
            }
        }
        // The maps' own totals must agree with their lists even when a split or a move ran out of
        // memory halfway.
        EXPECT_EQ(q.queue->TotalEntries(), Queues::Entries(q.queue));
        EXPECT_EQ(q.processed->TotalEntries(), Queues::Entries(q.processed));
        if (st == api::kOk) {
            // Success means that nothing is left in the queue; a pass that stops early has to
            // report it.
            EXPECT_EQ(q.queue->TotalEntries(), 0u);
            succeeded = true;
        } else {
            ++failures;
        }
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 3);
}

}  // namespace
