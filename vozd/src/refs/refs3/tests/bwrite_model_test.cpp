// B+ tables under random inserts, updates, deletes, aborts and top-level
// actions, compared with a std::map after every step and read back in both
// directions; the pages the kit writes afterwards pass the page check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Backing;
using refs3_test::BPlusKit;
using refs3_test::TableOptions;

// Keys are UTF-16 names: a run of 'A's (its length sets how many rows a
// bucket holds, and so the tree's height) then the number in eight hex
// digits, so that name order is number order.
struct KeyShape {
    uint32_t padChars;
};

std::vector<uint8_t> KeyFor(const KeyShape& shape, uint64_t n) {
    std::vector<uint8_t> key;
    key.reserve((shape.padChars + 8) * 2);
    for (uint32_t i = 0; i < shape.padChars; ++i) {
        key.push_back('A');
        key.push_back(0);
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 7; i >= 0; --i) {
        key.push_back(uint8_t(kHex[(n >> (4 * i)) & 0xF]));
        key.push_back(0);
    }
    return key;
}

uint64_t NumberOf(const uint8_t* key, uint32_t length) {
    uint64_t n = 0;
    for (uint32_t i = length - 16; i < length; i += 2) {
        const char c = char(key[i]);
        n = n * 16 + uint64_t(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    return n;
}

using Model = std::map<uint64_t, std::vector<uint8_t>>;

std::vector<uint8_t> ValueFor(uint64_t key, uint32_t length, uint32_t salt) {
    std::vector<uint8_t> v(length);
    for (uint32_t i = 0; i < length; ++i) {
        v[i] = uint8_t(key * 31 + i * 7 + salt);
    }
    return v;
}

class Tree {
public:
    Tree(uint32_t clusterSize, KeyShape shape, Backing backing = Backing::File,
         uint64_t clusters = 8192)
        : kit(clusterSize, backing, clusters), shape(shape) {}

    bool Start(uint32_t maxRowSize = 0x1000) {
        if (!kit.ok()) {
            return false;
        }
        TableOptions options;
        options.keyType = 5;  // UTF-16 names
        options.maxRowSize = maxRowSize;
        return kit.Create(options) == api::kOk && Commit() == api::kOk;
    }
    CmsBPlusTable* table() { return kit.table; }
    CmsTrCtx* ctx() { return kit.ctx; }

    api::Result Insert(uint64_t n, const std::vector<uint8_t>& value) {
        const auto key = KeyFor(shape, n);
        CmsRow row(key.data(), uint32_t(key.size()), value.data(), uint32_t(value.size()));
        return table()->AddToIndex(ctx(), &row, 50, 0, nullptr, nullptr, nullptr, 0);
    }
    api::Result Update(uint64_t n, const std::vector<uint8_t>& value) {
        const auto key = KeyFor(shape, n);
        CmsRow row(key.data(), uint32_t(key.size()), value.data(), uint32_t(value.size()));
        return table()->UpdateInIndex(ctx(), &row);
    }
    api::Result Delete(uint64_t n) {
        const auto key = KeyFor(shape, n);
        CmsKey k{uint32_t(key.size()), key.data()};
        return table()->DeleteFromIndex(ctx(), &k, 0);
    }
    api::Result Find(uint64_t n, std::vector<uint8_t>* value) {
        const auto key = KeyFor(shape, n);
        CmsRowWithBuffer out(kit.mm());
        CmsKey k{uint32_t(key.size()), key.data()};
        const api::Result st = table()->FindInIndex(ctx(), &k, &out, 0, nullptr);
        if (st == api::kOk) {
            value->assign(out.Row.Value, out.Row.Value + out.Row.ValueLength);
        }
        return st;
    }
    api::Result Commit() { return kit.Commit(); }
    api::Result Abort() { return kit.Abort(); }

    // Every row in the given direction, through a match-all cursor.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> Scan(bool forward) {
        // Backward from above every key: a name of 'z's sorts last.
        const std::vector<uint8_t> start =
            forward ? KeyFor(shape, 0) : std::vector<uint8_t>((shape.padChars + 8) * 2, 'z');
        std::vector<refs3_test::RowBytes> found;
        const api::Result st = refs3_test::ScanRows(
            ctx(), table(), start, forward ? kRefs3EnumForward : kRefs3EnumBackward, &found);
        if (st != api::kOk) {
            ADD_FAILURE() << "enumerate " << std::hex << st;
        }
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> rows;
        for (const refs3_test::RowBytes& r : found) {
            rows.emplace_back(NumberOf(r.key.data(), uint32_t(r.key.size())), r.value);
        }
        return rows;
    }

    void ExpectEquals(const Model& model, const char* where) {
        const auto forward = Scan(true);
        ASSERT_EQ(forward.size(), model.size()) << where;
        size_t i = 0;
        for (const auto& [k, v] : model) {
            ASSERT_EQ(forward[i].first, k) << where << " at " << i;
            ASSERT_EQ(forward[i].second, v) << where << " key " << k;
            ++i;
        }
        const auto backward = Scan(false);
        ASSERT_EQ(backward.size(), model.size()) << where;
        i = backward.size();
        for (const auto& [k, v] : model) {
            --i;
            ASSERT_EQ(backward[i].first, k) << where << " backward";
        }
        EXPECT_EQ(table()->RowCount(), model.size()) << where;
    }

    // The page at the tuple as the device holds it.
    std::vector<uint8_t> ReadPage(const LcnTuple& tuple) {
        std::vector<uint8_t> page;
        const uint32_t clusterSize = kit.vol.options.clusterSize;
        for (uint32_t i = 0; i < kit.ClustersPerPage(); ++i) {
            auto part = kit.vol.ReadClusters(tuple.Lcn[i], 1);
            page.insert(page.end(), part.begin(), part.end());
        }
        EXPECT_EQ(page.size(), size_t(kit.PageSize())) << clusterSize;
        return page;
    }

    // Walks the tree as written: every page passes the page check, every
    // bucket its bounds check, and the leaves' rows come out in key order.
    void WalkDisk(const LcnTuple& tuple, bool root, uint32_t wantLevel, Model* rows,
                  uint32_t* pages) {
        std::vector<uint8_t> page = ReadPage(tuple);
        ++*pages;
        const LcnTuple rootTuple = kit.composite->GetRootLcnTuple();
        ASSERT_EQ(CheckPageBytes(page.data(), uint32_t(page.size()), tuple,
                                 kit.vol.fs->GetVolumeSignature(), &rootTuple),
                  api::kOk);
        uint8_t* body = page.data() + kRefs3PageHeaderSize;
        uint8_t* end = page.data() + page.size();
        SmsIndexHeader* h = nullptr;
        if (root) {
            SmsIndexRoot* r = FindIndexRootInBucket(body, end, 0);
            ASSERT_NE(r, nullptr);
            h = r->Header();
        } else {
            uint32_t offset = 0;
            std::memcpy(&offset, body, 4);
            ASSERT_EQ(offset, kRefs3ChildHeaderOffset);
            h = reinterpret_cast<SmsIndexHeader*>(body + offset);
        }
        ASSERT_EQ(h->CheckBucket(uint32_t(end - h->Base())), api::kOk);
        if (!root) {
            ASSERT_EQ(h->Level, wantLevel);
        }
        for (uint32_t i = 0; i < h->KeyCount; ++i) {
            const SmsIndexEntry* e = h->EntryAt(i);
            if (h->Level == 0) {
                const uint64_t n = NumberOf(e->KeyBytes(), e->KeyLen());
                ASSERT_TRUE(rows->empty() || rows->rbegin()->first < n);
                (*rows)[n] = std::vector<uint8_t>(e->DataBytes(), e->DataBytes() + e->DataLen());
                continue;
            }
            LcnTuple child{};
            std::memcpy(&child, e->DataBytes(), sizeof(child));
            WalkDisk(child, false, h->Level - 1u, rows, pages);
        }
    }

    BPlusKit kit;
    KeyShape shape;
};

struct ModelCase {
    uint32_t clusterSize;
    uint32_t rows;      // distinct keys the workload reaches
    uint32_t padChars;  // key length: (padChars + 8) * 2 bytes
    uint32_t maxRowSize;
    uint8_t wantHeight;  // the root level reached at least
};

class Refs3BPlusModel : public ::testing::TestWithParam<ModelCase> {};

// Random inserts, same-length and other-length updates and deletes in
// transactions that commit or abort, some inside a top-level action that
// commits or aborts; the tree equals the model after each transaction.
TEST_P(Refs3BPlusModel, RandomChangesMatchAMap) {
    const ModelCase c = GetParam();
    Tree tree(c.clusterSize, KeyShape{c.padChars});
    ASSERT_TRUE(tree.Start(c.maxRowSize));
    std::mt19937_64 rng(c.clusterSize * 7919u + c.rows);
    Model model;
    uint32_t salt = 0;
    auto lengthOf = [&]() { return 8 + uint32_t(rng() % 40); };
    const uint64_t keySpace = uint64_t{c.rows} * 2;
    uint8_t maxHeight = 0;
    uint32_t aborts = 0;
    uint32_t collapses = 0;
    for (uint32_t txn = 0; txn < c.rows / 4 + 40; ++txn) {
        Model before = model;
        Model inAction;
        SmsTopLevelAction* action = nullptr;
        const uint32_t kind = uint32_t(rng() % 8);  // 0: abort, 1: action aborted, 2: kept
        const uint32_t ops = 1 + uint32_t(rng() % 12);
        const bool growing = model.size() < c.rows;
        for (uint32_t i = 0; i < ops; ++i) {
            if ((kind == 1 || kind == 2) && i == ops / 2) {
                ASSERT_EQ(tree.ctx()->BeginTopLevelAction(false, &action), api::kOk);
                inAction = model;
            }
            const uint64_t key = rng() % keySpace;
            const uint32_t pick = uint32_t(rng() % 10);
            auto it = model.find(key);
            api::Result st;
            if (pick < (growing ? 7u : 3u)) {
                auto v = ValueFor(key, lengthOf(), ++salt);
                st = tree.Insert(key, v);
                if (it != model.end()) {
                    ASSERT_EQ(st, kNtRowExists) << key;
                } else {
                    ASSERT_EQ(st, api::kOk)
                        << key << " " << std::hex << st << tree.kit.vol.services.Lines();
                    model[key] = v;
                }
            } else if (pick < 8) {
                const bool same = (pick & 1) != 0 && it != model.end();
                auto v = ValueFor(key, same ? uint32_t(it->second.size()) : lengthOf(), ++salt);
                st = tree.Update(key, v);
                if (it == model.end()) {
                    ASSERT_EQ(st, api::kNtNotFound);
                } else {
                    ASSERT_EQ(st, api::kOk) << std::hex << st;
                    it->second = v;
                }
            } else {
                st = tree.Delete(key);
                if (it == model.end()) {
                    ASSERT_EQ(st, api::kNtNotFound);
                } else {
                    ASSERT_EQ(st, api::kOk) << std::hex << st;
                    model.erase(it);
                }
            }
        }
        if (action != nullptr) {
            if (kind == 1) {
                ASSERT_EQ(tree.ctx()->AbortTopLevelAction(action), api::kOk)
                    << tree.kit.vol.services.Lines();
                model = inAction;
            } else {
                ASSERT_EQ(tree.ctx()->CommitTopLevelAction(action), api::kOk);
            }
            tree.ctx()->ReleaseTopLevelAction(action);
        }
        maxHeight = std::max(maxHeight, tree.table()->RootLevel());
        // Now and then the delayed pages are worked off, as the tree update
        // does: merges and collapses under the same workload.
        if (kind == 3 && action == nullptr && tree.table()->TryToCollapseTree(tree.ctx())) {
            ++collapses;
        }
        if (kind == 0) {
            ASSERT_EQ(tree.Abort(), api::kOk);
            model = before;
            ++aborts;
        } else {
            ASSERT_EQ(tree.Commit(), api::kOk);
        }
        if (txn % 16 == 0 || kind <= 1) {
            tree.ExpectEquals(model, kind == 0 ? "after an abort" : "after a commit");
            ASSERT_EQ(tree.Commit(), api::kOk);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    EXPECT_GE(maxHeight, c.wantHeight);
    EXPECT_GT(aborts, 0u);
    if (c.wantHeight >= 3) {
        // Few rows a bucket: deletes leave buckets mostly free.
        EXPECT_GT(collapses, 0u);
    }
    tree.ExpectEquals(model, "after the workload");
    for (const auto& [k, v] : model) {
        std::vector<uint8_t> got;
        ASSERT_EQ(tree.Find(k, &got), api::kOk) << k;
        ASSERT_EQ(got, v);
    }
    ASSERT_EQ(tree.Commit(), api::kOk);

    // The pages as written hold exactly the model.
    uint32_t written = 0;
    ASSERT_EQ(tree.kit.vol.WriteDirtyPages(tree.table(), &written), api::kOk);
    EXPECT_GT(written, 0u);
    Model onDisk;
    uint32_t pages = 0;
    tree.WalkDisk(tree.kit.composite->GetRootLcnTuple(), true, tree.table()->RootLevel(), &onDisk,
                  &pages);
    EXPECT_EQ(onDisk, model);
    EXPECT_EQ(pages, tree.table()->PageCount() + 1u);
}

INSTANTIATE_TEST_SUITE_P(Heights, Refs3BPlusModel,
                         ::testing::Values(ModelCase{4096, 40, 0, 0x1000, 0},
                                           ModelCase{4096, 400, 60, 0x1000, 1},
                                           ModelCase{4096, 300, 1500, 0x1000, 3},
                                           ModelCase{65536, 300, 5000, 12000, 3}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                             return "c" + std::to_string(info.param.clusterSize) + "_h" +
                                    std::to_string(info.param.wantHeight);
                         });

}  // namespace

namespace {
// Each kind of change rolled back alone.
TEST(Refs3BPlusRows, AbortRestoresEachKindOfChange) {
    Tree tree(4096, KeyShape{0});
    ASSERT_TRUE(tree.Start());
    Model model;
    for (uint64_t k = 0; k < 5; ++k) {
        ASSERT_EQ(tree.Insert(k, ValueFor(k, 8, 1)), api::kOk);
        model[k] = ValueFor(k, 8, 1);
    }
    ASSERT_EQ(tree.Commit(), api::kOk);
    tree.ExpectEquals(model, "a");
    ASSERT_EQ(tree.Insert(9, ValueFor(9, 8, 1)), api::kOk);
    ASSERT_EQ(tree.Abort(), api::kOk);
    tree.ExpectEquals(model, "abort insert");
    ASSERT_EQ(tree.Delete(2), api::kOk);
    ASSERT_EQ(tree.Abort(), api::kOk);
    tree.ExpectEquals(model, "abort delete");
    ASSERT_EQ(tree.Update(3, ValueFor(3, 8, 2)), api::kOk);
    ASSERT_EQ(tree.Abort(), api::kOk);
    tree.ExpectEquals(model, "abort same-length update");
    ASSERT_EQ(tree.Update(3, ValueFor(3, 20, 2)), api::kOk);
    ASSERT_EQ(tree.Abort(), api::kOk);
    tree.ExpectEquals(model, "abort update");
}
}  // namespace

namespace {
// Rows stay reachable through splits of leaves and of inner buckets (long
// keys: a handful of rows per bucket).
TEST(Refs3BPlusRows, EveryRowStaysReachableThroughInnerSplits) {
    Tree tree(4096, KeyShape{1500});
    ASSERT_TRUE(tree.Start());
    std::mt19937_64 rng(5);
    std::vector<uint64_t> keys;
    for (uint32_t i = 0; i < 120; ++i) {
        uint64_t k = rng() % 600;
        if (std::find(keys.begin(), keys.end(), k) != keys.end())
            continue;
        api::Result st = tree.Insert(k, ValueFor(k, 8, 1));
        ASSERT_EQ(st, api::kOk) << "insert " << i << " key " << k << " level "
                                << int(tree.table()->RootLevel());
        keys.push_back(k);
        for (uint64_t j : keys) {
            std::vector<uint8_t> v;
            ASSERT_EQ(tree.Find(j, &v), api::kOk)
                << "after insert " << i << " of " << k << " find " << j << " level "
                << int(tree.table()->RootLevel());
        }
    }
    EXPECT_GE(tree.table()->RootLevel(), 2);
    ASSERT_EQ(tree.Commit(), api::kOk);
}
}  // namespace

namespace {
// Deletes leave empty and mostly free leaves on the delayed list; working
// it off merges leaves, drops empty buckets and pulls the root down until
// the few rows left sit in the root. Aborting the deletes afterwards brings
// every row back into the smaller tree.
TEST(Refs3BPlusRows, DeletesCollapseTheTreeAndAbortRestoresTheRows) {
    for (const uint32_t mode : {0u, 1u, 2u}) {
        // 0: delayed, kept; 1: delayed, aborted; 2: at once (a table that
        // collapses as it deletes), kept.
        const bool abort = mode == 1;
        const bool atOnce = mode == 2;
        Tree tree(4096, KeyShape{1000});
        ASSERT_TRUE(tree.Start());
        if (atOnce) {
            tree.table()->SetTableFlags(kRefs3BtSplitToNewPages);
            ASSERT_FALSE(tree.table()->IsDelayCollapseTree());
        }
        Model model;
        std::mt19937_64 rng(11 + mode);
        for (uint64_t k = 0; k < 160; ++k) {
            const auto v = ValueFor(k, 8 + uint32_t(rng() % 16), 3);
            ASSERT_EQ(tree.Insert(k, v), api::kOk);
            model[k] = v;
        }
        ASSERT_EQ(tree.Commit(), api::kOk);
        ASSERT_GE(tree.table()->RootLevel(), 2);
        const Model full = model;
        std::vector<uint64_t> order;
        for (const auto& [k, v] : model) {
            order.push_back(k);
        }
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i = 0; i + 3 < order.size(); ++i) {
            ASSERT_EQ(tree.Delete(order[i]), api::kOk) << order[i];
            model.erase(order[i]);
        }
        if (atOnce) {
            EXPECT_EQ(tree.table()->DelayedPageCount(), 0u);
        } else {
            EXPECT_GT(tree.table()->DelayedPageCount(), 0u);
            EXPECT_TRUE(tree.table()->TryToCollapseTree(tree.ctx()));
        }
        EXPECT_EQ(tree.table()->RootLevel(), 0);
        EXPECT_EQ(tree.table()->PageCount(), 0u);
        tree.ExpectEquals(model, "collapsed");
        if (abort) {
            ASSERT_EQ(tree.Abort(), api::kOk) << tree.kit.vol.services.Lines();
            model = full;
        } else {
            ASSERT_EQ(tree.Commit(), api::kOk);
        }
        tree.ExpectEquals(model, abort ? "deletes aborted" : "deletes kept");
        ASSERT_EQ(tree.Commit(), api::kOk);
        ASSERT_EQ(tree.kit.vol.WriteDirtyPages(tree.table()), api::kOk);
        Model onDisk;
        uint32_t pages = 0;
        tree.WalkDisk(tree.kit.composite->GetRootLcnTuple(), true, tree.table()->RootLevel(),
                      &onDisk, &pages);
        EXPECT_EQ(onDisk, model);
        EXPECT_EQ(pages, tree.table()->PageCount() + 1u);
    }
}
}  // namespace

namespace {
// The disk holds k more pages for each insert, k = 0, 1, 2: the first
// insert whose splits climb past that fails with kNtDiskFull, and every
// bucket it had split already is back as it was (the tree equals the model
// without the row), however far up the cascade got.
TEST(Refs3BPlusRows, DiskFullPartWayUpASplitCascadeLeavesTheTreeAsItWas) {
    Tree tree(4096, KeyShape{1500});
    ASSERT_TRUE(tree.Start());
    Model model;
    std::mt19937_64 rng(99);
    uint64_t next = 0;
    while (tree.table()->RootLevel() < 2) {
        const auto v = ValueFor(next, 8, 1);
        ASSERT_EQ(tree.Insert(next, v), api::kOk);
        model[next] = v;
        next += 2 + rng() % 5;
    }
    ASSERT_EQ(tree.Commit(), api::kOk);
    for (int64_t k = 0; k < 3; ++k) {
        api::Result st = api::kOk;
        uint64_t key = 0;
        uint32_t pagesBefore = 0;
        uint64_t granted = 0;
        for (uint32_t tries = 0; tries < 3000 && st == api::kOk; ++tries) {
            key = rng() % (next + 100);
            if (model.count(key) != 0) {
                continue;
            }
            const auto v = ValueFor(key, 8, 2);
            pagesBefore = tree.table()->PageCount();
            granted = tree.kit.vol.allocator->allocations;
            tree.kit.vol.allocator->refuseAfter = k;
            st = tree.Insert(key, v);
            if (st == api::kOk) {
                model[key] = v;
            }
        }
        ASSERT_EQ(st, api::kNtDiskFull) << "k " << k;
        // The refused insert had k pages granted before the refusal: that
        // much of the cascade was made and taken back.
        EXPECT_EQ(tree.kit.vol.allocator->allocations - granted, uint64_t(k));
        EXPECT_EQ(tree.table()->PageCount(), pagesBefore);
        std::vector<uint8_t> got;
        EXPECT_EQ(tree.Find(key, &got), api::kNtNotFound);
        tree.ExpectEquals(model, "after the refused insert");
        tree.kit.vol.allocator->refuseAfter = -1;
        ASSERT_EQ(tree.Commit(), api::kOk);
        if (HasFatalFailure()) {
            return;
        }
    }
    ASSERT_EQ(tree.kit.vol.WriteDirtyPages(tree.table()), api::kOk);
    Model onDisk;
    uint32_t pages = 0;
    tree.WalkDisk(tree.kit.composite->GetRootLcnTuple(), true, tree.table()->RootLevel(), &onDisk,
                  &pages);
    EXPECT_EQ(onDisk, model);
    EXPECT_EQ(pages, tree.table()->PageCount() + 1u);
}
}  // namespace

namespace {
// Memory runs out after k more allocations, for every k up to what an
// insert with a split cascade needs: the insert either goes through or
// fails with a status, and in both cases the transaction commits a tree
// that equals the model (a failed insert leaves no trace, loses no row and
// leaks nothing).
TEST(Refs3BPlusRows, OutOfMemoryAtEveryStepOfAnInsert) {
    Tree tree(4096, KeyShape{1500});
    ASSERT_TRUE(tree.Start());
    Model model;
    std::mt19937_64 rng(123);
    uint64_t next = 0;
    while (tree.table()->RootLevel() < 2) {
        const auto v = ValueFor(next, 8, 1);
        ASSERT_EQ(tree.Insert(next, v), api::kOk);
        model[next] = v;
        next += 3;
    }
    ASSERT_EQ(tree.Commit(), api::kOk);
    uint32_t failures = 0;
    for (int64_t k = 0; k < 80; ++k) {
        // A key between the ones there (they are multiples of 3), or past
        // them all when that one is taken.
        uint64_t key = 3 * (rng() % (next / 3)) + 1 + uint64_t(k % 2);
        if (model.count(key) != 0) {
            key = next + 1000 + uint64_t(k);
        }
        const auto v = ValueFor(key, 8, 2);
        tree.kit.vol.memory.allow = k;
        const api::Result st = tree.Insert(key, v);
        tree.kit.vol.memory.allow = -1;
        if (st == api::kOk) {
            model[key] = v;
        } else {
            ++failures;
            std::vector<uint8_t> got;
            EXPECT_EQ(tree.Find(key, &got), api::kNtNotFound) << "k " << k;
        }
        ASSERT_EQ(tree.Commit(), api::kOk) << "k " << k;
        if (k % 8 == 0) {
            tree.ExpectEquals(model, "after an insert short of memory");
            ASSERT_EQ(tree.Commit(), api::kOk);
        }
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(failures, 0u);
    tree.ExpectEquals(model, "at the end");
}
}  // namespace
