// B+ and AVL tables under random inserts, updates, deletes, aborts and
// top-level actions against a std::map model, through every tree height the
// keys allow: splits, root pushes, merges, collapses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "vozd/src/refs/tests/bwrite_kit.h"

namespace {

using namespace bwrite_test;

// Keys of the model: a number, stored either as a 64-bit key or as a long
// UTF-16 name whose director keys stay long (so that few rows fill a node).
struct KeyShape {
    uint32_t keyType;
    uint32_t nameUnits;  // 0: a 64-bit key
    uint32_t startLength;

    std::vector<uint8_t> Key(uint64_t n) const {
        std::vector<uint8_t> key;
        if (nameUnits == 0) {
            key.resize(8);
            std::memcpy(key.data(), &n, 8);
            return key;
        }
        char digits[17];
        std::snprintf(digits, sizeof(digits), "%08llX", static_cast<unsigned long long>(n));
        for (uint32_t i = 0; i + 8 < nameUnits; ++i) {
            key.push_back('K');
            key.push_back(0);
        }
        for (int i = 0; i < 8; ++i) {
            key.push_back(uint8_t(digits[i]));
            key.push_back(0);
        }
        return key;
    }
};

std::vector<uint8_t> Value(uint64_t n, uint32_t version, uint32_t length) {
    std::vector<uint8_t> value(length);
    for (uint32_t i = 0; i < length; ++i) {
        value[i] = uint8_t(n * 31 + version * 7 + i);
    }
    return value;
}

class Model {
public:
    Model(Engine& engine, CmsBPlusTable1* table, const KeyShape& shape, uint32_t seed)
        : e(engine), t(table), shape(shape), rng(seed) {}

    // One random change inside the running transaction.
    void Change(uint32_t putWeight, uint32_t keySpace, const std::vector<uint32_t>& lengths) {
        uint64_t n = rng() % keySpace;
        std::vector<uint8_t> key = shape.Key(n);
        bool put = rng() % 100 < putWeight;
        if (put) {
            uint32_t length = lengths[rng() % lengths.size()];
            std::vector<uint8_t> value = Value(n, ++version, length);
            CmsRow row(key.data(), uint32_t(key.size()), value.data(), uint32_t(value.size()));
            static const uint32_t kPercents[] = {50, 90, 98, 100, 0};
            uint32_t percent = kPercents[rng() % 5];
            Result st = t->AddToIndex(e.ctx, &row, percent, 0, nullptr, nullptr);
            if (working.count(key) != 0) {
                ASSERT_EQ(st, kNtRowExists) << "key " << n;
                st = t->UpdateInIndex(e.ctx, &row);
            }
            ASSERT_EQ(st, api::kOk) << "put " << n;
            working[key] = value;
        } else {
            CmsKey k{uint32_t(key.size()), key.data()};
            Result st = t->DeleteFromIndex(e.ctx, &k, 0);
            if (working.count(key) == 0) {
                ASSERT_EQ(st, api::kNtNotFound) << "del " << n;
            } else {
                ASSERT_EQ(st, api::kOk) << "del " << n;
                working.erase(key);
            }
        }
        heights.insert(t->Height());
    }

    void Commit() {
        ASSERT_EQ(e.ctx->Commit(false), api::kOk);
        committed = working;
    }
    void Abort() {
        ASSERT_EQ(e.ctx->Abort(), api::kOk);
        working = committed;
        heights.insert(t->Height());
    }

    // The table's rows equal the model's; a few single finds agree too.
    void Check(const char* when) {
        Rows rows;
        ASSERT_EQ(e.ReadAll(t, &rows, shape.startLength), api::kOk) << when;
        ASSERT_EQ(rows.size(), working.size()) << when;
        ASSERT_TRUE(rows == working) << when;
        ASSERT_EQ(t->RowCount(), working.size()) << when;
        for (int i = 0; i < 4; ++i) {
            uint64_t n = rng() % 4096;
            std::vector<uint8_t> key = shape.Key(n);
            CmsKey k{uint32_t(key.size()), key.data()};
            CmsRowWithBuffer* out = nullptr;
            ASSERT_EQ(e.ctx->PopRow(&out), api::kOk);
            Result st = t->FindInIndex(e.ctx, &k, out, 0, nullptr);
            auto it = working.find(key);
            if (it == working.end()) {
                EXPECT_EQ(st, api::kNtNotFound) << when << " key " << n;
            } else {
                EXPECT_EQ(st, api::kOk) << when << " key " << n;
                if (st == api::kOk) {
                    EXPECT_TRUE(std::equal(out->Row.Value, out->Row.Value + out->Row.ValueLength,
                                           it->second.begin(), it->second.end()))
                        << when << " key " << n;
                }
            }
            e.ctx->PushRow(out);
        }
    }

    Engine& e;
    CmsBPlusTable1* t;
    KeyShape shape;
    std::mt19937 rng;
    Rows committed, working;
    std::set<uint32_t> heights;
    uint32_t version = 0;
};

// Transactions of random changes, each committed, aborted, or partly
// rolled back through a top-level action, until `rounds` are done.
void RunRounds(Model& m, uint32_t rounds, uint32_t putWeight, uint32_t keySpace,
               const std::vector<uint32_t>& lengths, bool checkpoints) {
    for (uint32_t round = 0; round < rounds; ++round) {
        uint32_t changes = 1 + m.rng() % 12;
        uint32_t fate = m.rng() % 10;
        if (fate == 0) {
            // Part of the transaction in an action that is rolled back alone.
            for (uint32_t i = 0; i < changes / 2; ++i) {
                m.Change(putWeight, keySpace, lengths);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
            Rows before = m.working;
            SmsTopLevelAction1 action{};
            m.e.ctx->BeginTopLevelAction(&action, true);
            for (uint32_t i = 0; i < changes; ++i) {
                m.Change(putWeight, keySpace, lengths);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
            ASSERT_EQ(m.e.ctx->AbortTopLevelAction(&action), api::kOk);
            m.working = before;
            m.Check("after a rolled-back action");
            if (::testing::Test::HasFatalFailure())
                return;
            m.Commit();
        } else if (fate == 1) {
            SmsTopLevelAction1 action{};
            m.e.ctx->BeginTopLevelAction(&action, true);
            for (uint32_t i = 0; i < changes; ++i) {
                m.Change(putWeight, keySpace, lengths);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
            ASSERT_EQ(m.e.ctx->CommitTopLevelAction(&action), api::kOk);
            // The action's changes stay when the transaction goes on.
            m.Commit();
        } else {
            for (uint32_t i = 0; i < changes; ++i) {
                m.Change(putWeight, keySpace, lengths);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
            if (fate < 4) {
                m.Abort();
            } else {
                m.Commit();
            }
        }
        if (::testing::Test::HasFatalFailure())
            return;
        m.Check(fate < 4 && fate >= 2 ? "after an abort" : "after a commit");
        if (::testing::Test::HasFatalFailure())
            return;
        if (checkpoints && round % 25 == 24) {
            ASSERT_EQ(m.e.Checkpoint(m.t), api::kOk);
            m.heights.insert(m.t->Height());
            m.Check("after a checkpoint");
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

// Long names: a few rows fill a leaf and a few directors an index node, so
// a few hundred rows reach height 3; emptying the table collapses it to 0.
// Collapses wait for the checkpoint, or (an allocator's table) follow each
// deletion at once.
void GrowAndCollapse(bool immediate) {
    Engine e;
    ASSERT_EQ(e.Start(), api::kOk);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(e.MakeTable(0x1F1, PlainSchema(5, 0x1000), 0x700, &table), api::kOk);
    if (immediate) {
        table->SetTableFlags(kRefs1BtAllocatorTable);
    }
    KeyShape shape{5, 1000, 0};
    Model m(e, table, shape, immediate ? 11 : 1);
    std::vector<uint32_t> lengths = {8, 200, 640, 1024};
    bool checkpoints = !immediate;
    RunRounds(m, 300, 85, 1200, lengths, checkpoints);
    if (!::testing::Test::HasFatalFailure()) {
        RunRounds(m, 200, 55, 1200, lengths, checkpoints);
    }
    if (!::testing::Test::HasFatalFailure()) {
        // Empty it: merges, freed leaves and root collapses.
        RunRounds(m, 400, 5, 1200, lengths, checkpoints);
    }
    if (!::testing::Test::HasFatalFailure()) {
        for (auto it = m.working.begin(); it != m.working.end();) {
            CmsKey k{uint32_t(it->first.size()), it->first.data()};
            ASSERT_EQ(table->DeleteFromIndex(e.ctx, &k, 0), api::kOk);
            it = m.working.erase(it);
        }
        m.Commit();
        if (checkpoints) {
            ASSERT_EQ(e.Checkpoint(table), api::kOk);
        }
        m.heights.insert(table->Height());
        m.Check("emptied");
        EXPECT_EQ(table->Height(), 0u);
        EXPECT_EQ(table->RowCount(), 0u);
    }
    for (uint32_t h = 0; h <= 3; ++h) {
        EXPECT_TRUE(m.heights.count(h)) << "height " << h << " never reached";
    }
    EXPECT_EQ(e.Close(table), api::kOk);
}

TEST(Refs1BPlusModel, LongKeysCollapseAtCheckpoints) {
    GrowAndCollapse(false);
}

TEST(Refs1BPlusModel, LongKeysCollapseAtOnce) {
    GrowAndCollapse(true);
}

// Leaf splits under an inner node, each followed by a checkpoint: the split
// copies the inner node, and the update's search from the root must reach
// that copy through the node's old place, not the old image on disk.
TEST(Refs1BPlusModel, SplitsBelowInnerNodesSurviveCheckpoints) {
    Engine e;
    ASSERT_EQ(e.Start(), api::kOk);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(e.MakeTable(0x1F1, PlainSchema(5, 0x1000), 0x703, &table), api::kOk);
    Model m(e, table, KeyShape{5, 1000, 0}, 4);
    for (uint64_t n = 0; n < 400 && table->Height() < 3; ++n) {
        std::vector<uint8_t> key = m.shape.Key(n * 7 % 401);
        std::vector<uint8_t> value = Value(n, 0, 640);
        CmsRow row(key.data(), uint32_t(key.size()), value.data(), uint32_t(value.size()));
        ASSERT_EQ(table->AddToIndex(e.ctx, &row, 50, 0, nullptr, nullptr), api::kOk) << n;
        m.working[key] = value;
        m.Commit();
        ASSERT_EQ(e.Checkpoint(table), api::kOk) << "after row " << n;
        m.heights.insert(table->Height());
    }
    m.Check("after the splits");
    EXPECT_TRUE(m.heights.count(2));
    EXPECT_EQ(e.Close(table), api::kOk);
}

// 64-bit keys with rows of up to 1 KiB: the plain table of the driver.
TEST(Refs1BPlusModel, NumberKeys) {
    Engine e;
    ASSERT_EQ(e.Start(), api::kOk);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(e.MakeTable(0x1F2, PlainSchema(1, 0x1000), 0x701, &table), api::kOk);
    Model m(e, table, KeyShape{1, 0, 8}, 2);
    RunRounds(m, 300, 80, 3000, {0, 16, 100, 1000}, true);
    if (!HasFatalFailure()) {
        RunRounds(m, 300, 20, 3000, {0, 16, 100, 1000}, true);
    }
    EXPECT_TRUE(m.heights.count(0));
    EXPECT_TRUE(m.heights.count(1));
    EXPECT_EQ(e.Close(table), api::kOk);
}

// An insert whose split grows the tree, then an abort: the row goes, the
// reorganised tree stays valid and every other row is found.
TEST(Refs1BPlusModel, AbortAfterSplitRemovesOnlyTheRow) {
    Engine e;
    ASSERT_EQ(e.Start(), api::kOk);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(e.MakeTable(0x1F2, PlainSchema(1, 0x1000), 0x702, &table), api::kOk);
    Model m(e, table, KeyShape{1, 0, 8}, 3);
    // Fill the root leaf until the next row no longer fits.
    uint64_t n = 0;
    while (table->Height() == 0) {
        std::vector<uint8_t> key = m.shape.Key(n);
        std::vector<uint8_t> value = Value(n, 0, 1000);
        CmsRow row(key.data(), 8, value.data(), 1000);
        ASSERT_EQ(table->AddToIndex(e.ctx, &row, 50, 0, nullptr, nullptr), api::kOk);
        m.working[key] = value;
        m.Commit();
        ++n;
    }
    // The last insert pushed the root and split its child: one separator
    // and the end entry.
    EXPECT_EQ(table->Height(), 1u);
    EXPECT_EQ(table->RowCount(), m.working.size());
    m.Check("after the root push");

    // The split happens again inside a transaction that is then aborted.
    uint64_t pagesBefore = table->PageCount();
    uint64_t added = 0;
    while (table->PageCount() == pagesBefore && added < 64) {
        std::vector<uint8_t> key = m.shape.Key(n + added);
        std::vector<uint8_t> value = Value(n + added, 0, 1000);
        CmsRow row(key.data(), 8, value.data(), 1000);
        ASSERT_EQ(table->AddToIndex(e.ctx, &row, 50, 0, nullptr, nullptr), api::kOk);
        ++added;
    }
    m.Abort();
    m.Check("after aborting the split's insert");
    EXPECT_EQ(table->RowCount(), m.working.size());
    EXPECT_EQ(e.Close(table), api::kOk);
}

// An enumeration goes on past rows deleted under it and after its pages
// were released by the deletions' writes.
TEST(Refs1BPlusModel, EnumerationSurvivesDeletions) {
    Engine e;
    ASSERT_EQ(e.Start(), api::kOk);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(e.MakeTable(0x1F2, PlainSchema(1, 0x1000), 0x703, &table), api::kOk);
    KeyShape shape{1, 0, 8};
    for (uint64_t n = 0; n < 200; ++n) {
        std::vector<uint8_t> key = shape.Key(n * 2);
        std::vector<uint8_t> value = Value(n, 0, 300);
        CmsRow row(key.data(), 8, value.data(), 300);
        ASSERT_EQ(table->AddToIndex(e.ctx, &row, 50, 0, nullptr, nullptr), api::kOk);
    }
    ASSERT_EQ(e.ctx->Commit(false), api::kOk);
    ASSERT_GE(table->Height(), 1u);

    CmsMatchAllCursor1* cursor = nullptr;
    CmsRowWithBuffer* row = nullptr;
    ASSERT_EQ(e.ctx->PopCursor(&cursor), api::kOk);
    ASSERT_EQ(e.ctx->PopRow(&row), api::kOk);
    uint64_t zero = 0;
    CmsRow start(&zero, 8, nullptr, 0);
    cursor->ReInit(table, &start);
    std::vector<uint64_t> seen;
    uint32_t flags = kRefs1EnumForward;
    std::set<uint64_t> deleted;
    for (;;) {
        Result st = table->Enumerate(e.ctx, cursor, flags, row, 0);
        if (st != api::kOk) {
            EXPECT_TRUE(st == api::kNtNoMoreMatches || st == api::kNtNotFound) << std::hex << st;
            break;
        }
        flags = kRefs1EnumForward | kRefs1EnumStep;
        uint64_t key;
        std::memcpy(&key, row->Row.Key.Data, 8);
        seen.push_back(key);
        // Delete the row just returned and the two after it, every 10th row.
        if (seen.size() % 10 == 5) {
            for (uint64_t k = key; k <= key + 4; k += 2) {
                CmsKey ck{8, reinterpret_cast<const uint8_t*>(&k)};
                ASSERT_EQ(table->DeleteFromIndex(e.ctx, &ck, 0), api::kOk);
                deleted.insert(k);
            }
        }
    }
    cursor->ReInit(nullptr, nullptr);
    e.ctx->PushRow(row);
    e.ctx->PushCursor(cursor);
    // Every surviving row once, in order, and no deleted row after its
    // deletion.
    std::vector<uint64_t> expected;
    for (uint64_t n = 0; n < 200; ++n) {
        uint64_t k = n * 2;
        bool deletedBefore =
            deleted.count(k) != 0 && std::find(seen.begin(), seen.end(), k) == seen.end();
        if (!deletedBefore) {
            expected.push_back(k);
        }
    }
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(e.ctx->Commit(false), api::kOk);
    EXPECT_EQ(e.Close(table), api::kOk);
}

// Logical rows larger than the physical row limit are stored as chunks and
// come back joined; an update changes their size, a delete removes every
// chunk, and an abort brings the old row back.
TEST(Refs1BPlusModel, MetaRowsSplitAndJoin) {
    Engine e;
    ASSERT_EQ(e.Start(), api::kOk);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(e.MakeTable(0x1F3, PlainSchema(1, 0x200, kRefs1PropertyMetaKeys), 0x704, &table),
              api::kOk);
    std::map<uint64_t, std::vector<uint8_t>> model;
    std::mt19937 rng(4);
    auto find = [&](uint64_t n, std::vector<uint8_t>* out) -> Result {
        CmsRow key(&n, 8, nullptr, 0);
        CmsRowWithBuffer* buffer = nullptr;
        Result st = e.ctx->PopRow(&buffer);
        if (st != api::kOk)
            return st;
        st = table->FindRow(e.ctx, &key, buffer, 0);
        if (st == api::kOk) {
            out->assign(buffer->Row.Value, buffer->Row.Value + buffer->Row.ValueLength);
            EXPECT_EQ(buffer->Row.Key.Length, 8u);
        }
        e.ctx->PushRow(buffer);
        return st;
    };
    for (uint64_t n = 1; n <= 40; ++n) {
        std::vector<uint8_t> value = Value(n, 1, uint32_t(rng() % 3000));
        CmsRow row(&n, 8, value.data(), uint32_t(value.size()));
        ASSERT_EQ(table->InsertMetaRow(e.ctx, &row, 50, 0, nullptr, nullptr), api::kOk) << n;
        model[n] = value;
    }
    ASSERT_EQ(e.ctx->Commit(false), api::kOk);
    for (auto& [n, value] : model) {
        std::vector<uint8_t> got;
        ASSERT_EQ(find(n, &got), api::kOk) << n;
        EXPECT_EQ(got, value) << n;
    }
    // Grow, shrink and delete some; abort; then the same committed.
    for (int pass = 0; pass < 2; ++pass) {
        auto changed = model;
        for (uint64_t n = 1; n <= 40; n += 3) {
            std::vector<uint8_t> value = Value(n, 2, uint32_t(rng() % 4000));
            CmsRow row(&n, 8, value.data(), uint32_t(value.size()));
            ASSERT_EQ(table->UpdateMetaRow(e.ctx, &row), api::kOk) << n;
            changed[n] = value;
        }
        for (uint64_t n = 2; n <= 40; n += 5) {
            CmsRow row(&n, 8, nullptr, 0);
            ASSERT_EQ(table->DeleteMetaRow(e.ctx, &row, 0), api::kOk) << n;
            changed.erase(n);
        }
        if (pass == 0) {
            ASSERT_EQ(e.ctx->Abort(), api::kOk);
        } else {
            ASSERT_EQ(e.ctx->Commit(false), api::kOk);
            model = changed;
        }
        for (uint64_t n = 1; n <= 40; ++n) {
            std::vector<uint8_t> got;
            Result st = find(n, &got);
            if (model.count(n) == 0) {
                EXPECT_EQ(st, api::kNtNotFound) << "pass " << pass << " row " << n;
            } else {
                ASSERT_EQ(st, api::kOk) << "pass " << pass << " row " << n;
                EXPECT_EQ(got, model[n]) << "pass " << pass << " row " << n;
            }
        }
    }
    EXPECT_EQ(e.Close(table), api::kOk);
}

// The in-memory table under the same random changes.
TEST(Refs1BPlusModel, AvlTable) {
    refs1_test::EngineServices svc;
    CmsTrCtx1 ctx(nullptr, svc.mm, svc.log);
    ASSERT_EQ(ctx.Init(2), api::kOk);
    SmsSchemaAndProperty1 schema = PlainSchema(1, 0x1000);
    auto* table = new (static_cast<api::IBaseMemoryManager*>(svc.mm))
        CmsAvlTable1(svc.mm, &schema.Definition);
    ASSERT_NE(table, nullptr);
    std::map<uint64_t, std::vector<uint8_t>> model;
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
        uint64_t n = rng() % 500;
        if (rng() % 3 != 0) {
            std::vector<uint8_t> value = Value(n, uint32_t(i), uint32_t(rng() % 200));
            CmsRow row(&n, 8, value.data(), uint32_t(value.size()));
            Result st = table->AddToIndex(&ctx, &row, 50, 0, nullptr, nullptr);
            if (model.count(n) != 0) {
                ASSERT_EQ(st, kNtRowExists);
                st = table->UpdateInIndex(&ctx, &row);
            }
            ASSERT_EQ(st, api::kOk);
            model[n] = value;
        } else {
            CmsKey key{8, reinterpret_cast<const uint8_t*>(&n)};
            Result st = table->DeleteFromIndex(&ctx, &key, 0);
            ASSERT_EQ(st, model.erase(n) != 0 ? api::kOk : api::kNtNotFound);
        }
    }
    std::map<uint64_t, std::vector<uint8_t>> seen;
    CmsMatchAllCursor1* cursor = nullptr;
    CmsRowWithBuffer* row = nullptr;
    ASSERT_EQ(ctx.PopCursor(&cursor), api::kOk);
    ASSERT_EQ(ctx.PopRow(&row), api::kOk);
    uint64_t zero = 0;
    CmsRow start(&zero, 8, nullptr, 0);
    cursor->ReInit(table, &start);
    uint32_t flags = kRefs1EnumForward;
    while (table->Enumerate(&ctx, cursor, flags, row, 0) == api::kOk) {
        flags = kRefs1EnumForward | kRefs1EnumStep;
        uint64_t key;
        std::memcpy(&key, row->Row.Key.Data, 8);
        ASSERT_TRUE(seen.emplace(key, std::vector<uint8_t>(row->Row.Value,
                                                           row->Row.Value + row->Row.ValueLength))
                        .second);
    }
    cursor->ReInit(nullptr, nullptr);
    ctx.PushRow(row);
    ctx.PushCursor(cursor);
    EXPECT_EQ(seen, model);
    table->Release();
}

}  // namespace
