// The in-memory tables against a std::map model: inserts, collisions,
// deletes, updates that change a row's length, steps from a missed search,
// cursors over a changing tree, and running out of memory without losing a
// row.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"
#include "vozd/src/refs/refs3/tests/table_kit.h"

namespace {

using namespace VOZD;
using table_test::RefusingMemory;

std::string KeyBytes(uint64_t k) {
    return std::string(reinterpret_cast<const char*>(&k), 8);
}

uint64_t KeyOf(const CmsRow& row) {
    uint64_t k = 0;
    std::memcpy(&k, row.Key.Data, row.Key.Length < 8 ? row.Key.Length : 8);
    return k;
}

std::string DataOf(const CmsRow& row) {
    return std::string(reinterpret_cast<const char*>(row.Value), row.ValueLength);
}

class AvlTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vol.ok());
        ctx = vol.ctx;
        ASSERT_NE(ctx, nullptr);
        def.DefinitionLength = 56;
        def.KeyType = 1;  // unsigned 64-bit keys
        def.MaxRowSize = 0xFFFFFFFF;
        mm = std::make_unique<RefusingMemory>(vol.services.mm);
        table = new (mm.get()) CmsAvlTable(mm.get(), &def);
    }
    void TearDown() override {
        mm->refuse = false;
        if (table != nullptr) {
            table->Release();
        }
    }

    Result Add(uint64_t k, const std::string& data) {
        const std::string key = KeyBytes(k);
        const CmsRow row(key.data(), 8, data.data(), uint32_t(data.size()));
        return table->AddToIndex(ctx, &row, 0, 0, nullptr, nullptr, nullptr, 0);
    }
    Result Update(uint64_t k, const std::string& data) {
        const std::string key = KeyBytes(k);
        const CmsRow row(key.data(), 8, data.data(), uint32_t(data.size()));
        return table->UpdateInIndex(ctx, &row);
    }
    Result Delete(uint64_t k, uint32_t flags = 0) {
        const std::string key = KeyBytes(k);
        const CmsKey ck{8, reinterpret_cast<const uint8_t*>(key.data())};
        return table->DeleteFromIndex(ctx, &ck, flags);
    }
    Result Pin(uint64_t k, CmsRow* row, uint32_t flags = 0, SmsQuickIndex* quick = nullptr) {
        const std::string key = KeyBytes(k);
        const CmsKey ck{8, reinterpret_cast<const uint8_t*>(key.data())};
        return table->PinInIndex(ctx, &ck, flags, row, nullptr, quick);
    }

    // Every row through a cursor in one direction.
    std::vector<std::pair<uint64_t, std::string>> Walk(uint32_t direction) {
        const std::string start = KeyBytes(direction == kRefs3EnumForward ? 0 : ~uint64_t{0});
        std::vector<refs3_test::RowBytes> found;
        EXPECT_EQ(refs3_test::ScanRows(ctx, table, std::vector<uint8_t>(start.begin(), start.end()),
                                       direction, &found, 100000),
                  api::kOk);
        std::vector<std::pair<uint64_t, std::string>> rows;
        for (const refs3_test::RowBytes& r : found) {
            rows.emplace_back(KeyOf(r.AsRow()), DataOf(r.AsRow()));
        }
        return rows;
    }

    // What the tests read and change.
public:
    refs3_test::Volume vol;
    CmsTrCtx* ctx = nullptr;
    SmsPropertyDef def{};
    std::unique_ptr<RefusingMemory> mm;
    CmsAvlTable* table = nullptr;
};

TEST_F(AvlTableTest, RandomWorkloadEqualsModel) {
    std::map<uint64_t, std::string> model;
    std::mt19937 rng(155);
    for (int step = 0; step < 3000; ++step) {
        const uint64_t k = rng() % 400;
        const std::string data(rng() % 40, char('a' + rng() % 26));
        const bool present = model.count(k) != 0;
        switch (rng() % 4) {
            case 0:
            case 1: {
                const Result status = Add(k, data);
                if (present) {
                    ASSERT_EQ(status, kNtRowExists) << step;
                } else {
                    ASSERT_EQ(status, api::kOk) << step;
                    model[k] = data;
                }
                break;
            }
            case 2: {
                const Result status = Update(k, data);
                ASSERT_EQ(status, present ? api::kOk : api::kNtNotFound) << step;
                if (present) {
                    model[k] = data;
                }
                break;
            }
            default: {
                const Result status = Delete(k);
                ASSERT_EQ(status, present ? api::kOk : api::kNtNotFound) << step;
                model.erase(k);
            }
        }
        if (step % 500 == 0) {
            CmsRow row;
            for (const auto& [key, value] : model) {
                ASSERT_EQ(Pin(key, &row), api::kOk);
                ASSERT_EQ(DataOf(row), value);
            }
        }
    }
    const std::vector<std::pair<uint64_t, std::string>> expected(model.begin(), model.end());
    EXPECT_EQ(Walk(kRefs3EnumForward), expected);
    const std::vector<std::pair<uint64_t, std::string>> reversed(expected.rbegin(),
                                                                 expected.rend());
    EXPECT_EQ(Walk(kRefs3EnumBackward), reversed);

    // The smallest row by flag 2 or 4, the greatest by FindLastInIndex.
    CmsRow row;
    ASSERT_EQ(Pin(12345, &row, 0x4), api::kOk);
    EXPECT_EQ(KeyOf(row), model.begin()->first);
    ASSERT_EQ(Pin(12345, &row, 0x2), api::kOk);
    EXPECT_EQ(KeyOf(row), model.begin()->first);
    CmsRowWithBuffer last(vol.services.mm);
    ASSERT_EQ(table->FindLastInIndex(ctx, &last), api::kOk);
    EXPECT_EQ(KeyOf(last.Row), model.rbegin()->first);
    EXPECT_EQ(DataOf(last.Row), model.rbegin()->second);
    EXPECT_EQ(table->IsEmpty(ctx), api::kNtNotEmpty);
    for (const auto& entry : model) {
        ASSERT_EQ(Delete(entry.first), api::kOk);
    }
    EXPECT_EQ(table->IsEmpty(ctx), api::kOk);
    EXPECT_EQ(table->FindLastInIndex(ctx, &last), api::kNtNotFound);
    EXPECT_EQ(Pin(0, &row, 0x4), api::kNtNotFound);
    EXPECT_TRUE(Walk(kRefs3EnumForward).empty());
}

// The rows after and before a key that lies between rows, from the quick
// index the missed search left.
TEST_F(AvlTableTest, StepsFromAMissedSearch) {
    for (uint64_t k : {10, 20, 30}) {
        ASSERT_EQ(Add(k, "v" + std::to_string(k)), api::kOk);
    }
    struct Case {
        uint64_t key;
        uint32_t direction;
        Result status;
        uint64_t expected;
    };
    const Case cases[] = {
        {15, kRefs3EnumForward, api::kOk, 20},        {15, kRefs3EnumBackward, api::kOk, 10},
        {25, kRefs3EnumForward, api::kOk, 30},        {25, kRefs3EnumBackward, api::kOk, 20},
        {20, kRefs3EnumForward, api::kOk, 30},        {20, kRefs3EnumBackward, api::kOk, 10},
        {5, kRefs3EnumForward, api::kOk, 10},         {5, kRefs3EnumBackward, api::kNtNotFound, 0},
        {35, kRefs3EnumForward, api::kNtNotFound, 0}, {35, kRefs3EnumBackward, api::kOk, 30},
        {30, kRefs3EnumForward, api::kNtNotFound, 0}, {10, kRefs3EnumBackward, api::kNtNotFound, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + (c.direction == kRefs3EnumForward ? " fwd" : " back"));
        SmsQuickIndex quick{};
        CmsRow row;
        const Result found = Pin(c.key, &row, 0, &quick);
        EXPECT_EQ(found,
                  c.key % 10 == 0 && c.key <= 30 && c.key >= 10 ? api::kOk : api::kNtNotFound);
        const Result status =
            table->PinNextInIndex(ctx, nullptr, c.direction, 0, &row, nullptr, &quick);
        ASSERT_EQ(status, c.status);
        if (status == api::kOk) {
            EXPECT_EQ(KeyOf(row), c.expected);
            // The quick index now stands on that row: one more step.
            const Result again =
                table->PinNextInIndex(ctx, nullptr, c.direction, 0, &row, nullptr, &quick);
            const uint64_t next =
                c.direction == kRefs3EnumForward ? c.expected + 10 : c.expected - 10;
            if (next >= 10 && next <= 30) {
                ASSERT_EQ(again, api::kOk);
                EXPECT_EQ(KeyOf(row), next);
            } else {
                EXPECT_EQ(again, api::kNtNotFound);
            }
        }
    }
    CmsRow row;
    EXPECT_EQ(table->PinNextInIndex(ctx, nullptr, kRefs3EnumForward, 0, &row, nullptr, nullptr),
              api::kNtInvalidParameter);
    // A quick index taken before a delete is not followed.
    SmsQuickIndex quick{};
    ASSERT_EQ(Pin(20, &row, 0, &quick), api::kOk);
    ASSERT_EQ(Delete(20), api::kOk);
    EXPECT_NE(table->PinNextInIndex(ctx, nullptr, kRefs3EnumForward, 0, &row, nullptr, &quick),
              api::kOk);
}

// A collision changes nothing and keeps no node; a node made ahead stays the
// caller's on a collision and is consumed by an insert.
TEST_F(AvlTableTest, CollisionsAndNodesMadeAhead) {
    ASSERT_EQ(Add(7, "first"), api::kOk);
    EXPECT_EQ(Add(7, "second, longer"), kNtRowExists);
    CmsRow row;
    ASSERT_EQ(Pin(7, &row), api::kOk);
    EXPECT_EQ(DataOf(row), "first");

    const std::string key7 = KeyBytes(7);
    const std::string key8 = KeyBytes(8);
    const CmsRow dup(key7.data(), 8, "ahead", 5);
    SmsPreAllocatedRow pre{};
    ASSERT_NE(CmsAvlTableLite::PreAllocateForInsert(&dup, &pre, mm.get()), nullptr);
    mm->refuse = true;  // nothing may be allocated from here on
    EXPECT_EQ(table->AddToIndex(ctx, &dup, 0, 0, nullptr, &pre, nullptr, 0), kNtRowExists);
    ASSERT_NE(pre.Entry, nullptr);
    CmsAvlTableLite::CleanupPreAllocatedRow(&pre, mm.get());
    EXPECT_EQ(pre.Entry, nullptr);

    mm->refuse = false;
    const CmsRow fresh(key8.data(), 8, "ahead", 5);
    ASSERT_NE(CmsAvlTableLite::PreAllocateForInsert(&fresh, &pre, mm.get()), nullptr);
    mm->refuse = true;
    SmsQuickIndex quick{};
    ASSERT_EQ(table->AddToIndex(ctx, &fresh, 0, 0, &quick, &pre, nullptr, 0), api::kOk);
    EXPECT_EQ(quick.Entry, PreAllocatedEntry(&pre));
    ASSERT_EQ(Pin(8, &row), api::kOk);
    EXPECT_EQ(DataOf(row), "ahead");
    EXPECT_EQ(row.Value, pre.Value);  // the node built ahead is the row
    mm->refuse = false;
}

// A row deleted with flag 1 stays allocated until FreeDeletedRow; both forms
// find the node back (the leak check of the services sees a miss).
TEST_F(AvlTableTest, DeletedRowsFreedByTheirOwner) {
    ASSERT_EQ(Add(1, "kept for later"), api::kOk);
    CmsRow row;
    ASSERT_EQ(Pin(1, &row), api::kOk);
    ASSERT_EQ(Delete(1, 0x1), api::kOk);
    EXPECT_EQ(Pin(1, &row), api::kNtNotFound);
    ASSERT_EQ(Pin(1, &row), api::kNtNotFound);
    // The row as handed out before the delete still reads.
    CmsRow held;
    ASSERT_EQ(Add(2, "second"), api::kOk);
    ASSERT_EQ(Pin(2, &held), api::kOk);
    ASSERT_EQ(Delete(2, 0x1), api::kOk);
    EXPECT_EQ(DataOf(held), "second");
    table->Lite().FreeDeletedRow(held.Value, held.Key.Length);

    // A row whose key lies inside its data (a range-map entry's shape).
    uint8_t entry[24] = {};
    const uint64_t start = 3;
    std::memcpy(entry, &start, 8);
    const CmsRow inside(entry, 8, entry, sizeof(entry));
    ASSERT_EQ(table->AddToIndex(ctx, &inside, 0, 0, nullptr, nullptr, nullptr, 0), api::kOk);
    ASSERT_EQ(Pin(3, &held), api::kOk);
    EXPECT_EQ(held.Key.Data, held.Value);
    ASSERT_EQ(Delete(3, 0x1), api::kOk);
    table->Lite().FreeDeletedRow(&held);

    // Row 1's node, found from the row handed out before its delete.
    table->Lite().FreeDeletedRow(&row);
}

// A cursor whose row was deleted between two steps searches again by key
// instead of resuming from the freed node.
TEST_F(AvlTableTest, CursorOverAChangingTree) {
    for (uint64_t k = 1; k <= 6; ++k) {
        ASSERT_EQ(Add(k * 10, "r"), api::kOk);
    }
    CmsMatchAllCursor* cursor = nullptr;
    ASSERT_EQ(ctx->PopCursor(&cursor), api::kOk);
    const std::string start = KeyBytes(0);
    const CmsRow startRow(start.data(), 8, nullptr, 0);
    cursor->ReInit(table, &startRow);
    CmsRowWithBuffer out(vol.services.mm);
    std::vector<uint64_t> seen;
    const uint32_t next = kRefs3EnumForward | kRefs3EnumStep;
    ASSERT_EQ(table->Enumerate(ctx, cursor, kRefs3EnumForward, &out, 0), api::kOk);
    seen.push_back(KeyOf(out.Row));
    ASSERT_EQ(table->Enumerate(ctx, cursor, next, &out, 0), api::kOk);
    seen.push_back(KeyOf(out.Row));  // stands on 20
    ASSERT_EQ(Delete(20), api::kOk);
    ASSERT_EQ(Delete(30), api::kOk);
    ASSERT_EQ(Add(25, "new"), api::kOk);
    Result status;
    while ((status = table->Enumerate(ctx, cursor, next, &out, 0)) == api::kOk) {
        seen.push_back(KeyOf(out.Row));
    }
    EXPECT_EQ(status, api::kNtNoMoreMatches);
    EXPECT_EQ(seen, (std::vector<uint64_t>{10, 20, 25, 40, 50, 60}));
    ctx->PushCursor(cursor);

    // Without a direction the cursor is not touched.
    ASSERT_EQ(ctx->PopCursor(&cursor), api::kOk);
    cursor->ReInit(table, &startRow);
    const uint32_t before = cursor->Flags;
    EXPECT_EQ(table->Enumerate(ctx, cursor, 0, &out, 0), api::kNtInvalidParameter);
    EXPECT_EQ(cursor->Flags, before);
    ctx->PushCursor(cursor);
}

// Out of memory: an insert and a length-changing update fail and leave every
// row as it was; a same-length update needs no memory.
TEST_F(AvlTableTest, OutOfMemoryLosesNoRow) {
    for (uint64_t k = 1; k <= 20; ++k) {
        ASSERT_EQ(Add(k, "row " + std::to_string(k)), api::kOk);
    }
    mm->refuse = true;
    EXPECT_EQ(Add(100, "new"), api::kErrNoMemory);
    EXPECT_EQ(Update(5, "a much longer row than before"), api::kErrNoMemory);
    EXPECT_EQ(Update(6, "ROW 6"), api::kOk);
    mm->refuse = false;
    CmsRow row;
    EXPECT_EQ(Pin(100, &row), api::kNtNotFound);
    for (uint64_t k = 1; k <= 20; ++k) {
        ASSERT_EQ(Pin(k, &row), api::kOk) << k;
        EXPECT_EQ(DataOf(row), k == 6 ? std::string("ROW 6") : "row " + std::to_string(k));
    }
    ASSERT_EQ(Update(5, "a much longer row than before"), api::kOk);
    ASSERT_EQ(Pin(5, &row), api::kOk);
    EXPECT_EQ(DataOf(row), "a much longer row than before");
    // The update may be handed the stored row itself.
    ASSERT_EQ(Pin(7, &row), api::kOk);
    const CmsRow self(row.Key.Data, row.Key.Length, row.Value, 3);
    ASSERT_EQ(table->UpdateInIndex(ctx, &self), api::kOk);
    ASSERT_EQ(Pin(7, &row), api::kOk);
    EXPECT_EQ(DataOf(row), "row");
}

// A search needs an expression slot: with the context's stack full every
// operation fails with a status and nothing changes.
TEST_F(AvlTableTest, NoExpressionSlotLeft) {
    ASSERT_EQ(Add(1, "one"), api::kOk);
    const std::string key = KeyBytes(1);
    const CmsKey ck{8, reinterpret_cast<const uint8_t*>(key.data())};
    uint32_t pushed = 0;
    while (ctx->PushActiveExpression(nullptr, &ck, &def, 0) != nullptr) {
        ASSERT_LT(++pushed, 64u);
    }
    CmsRow row;
    EXPECT_EQ(Pin(1, &row), api::kNtNoMemory);
    EXPECT_EQ(Add(2, "two"), api::kNtNoMemory);
    EXPECT_EQ(Update(1, "a longer one"), api::kNtNoMemory);
    EXPECT_EQ(Delete(1), api::kNtNoMemory);
    while (pushed-- > 0) {
        ctx->PopActiveExpression();
    }
    ASSERT_EQ(Pin(1, &row), api::kOk);
    EXPECT_EQ(DataOf(row), "one");
    EXPECT_EQ(Pin(2, &row), api::kNtNotFound);
}

TEST_F(AvlTableTest, AnswersOfAnInMemoryTable) {
    void* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(table->PinDataWithRoot(ctx, false, &data, &length, nullptr, false),
              api::kNtNotSupported);
    EXPECT_EQ(table->UpdateDataWithRoot(ctx, "x", 1, 0), api::kNtNotSupported);
    bool done = false;
    EXPECT_EQ(table->UpdateTree(ctx, nullptr, 0, nullptr, &done), api::kErrNotSupported);
    EXPECT_EQ(table->UpdateTreeForDurabilityOnly(ctx, 0, &done), api::kErrNotSupported);
    EXPECT_EQ(table->CreateIndex(ctx, nullptr, nullptr, false, 0, nullptr, false, nullptr),
              api::kOk);
    EXPECT_EQ(table->GetComposite(), nullptr);
    EXPECT_TRUE(table->IsDescendantOf(table));
    EXPECT_FALSE(table->IsDescendantOf(nullptr));
    EXPECT_EQ(table->TableFlags() & kRefs3TableInMemory, kRefs3TableInMemory);
    SmsLookupStack stack{};
    bool found = true;
    EXPECT_EQ(table->SearchIndex(ctx, &stack, &found), api::kNtNotSupported);
    EXPECT_FALSE(found);
}

// A start key too long for the cursor's inline start entry takes its
// storage from the table's manager; a refusal fails the step cleanly.
TEST_F(AvlTableTest, LongStartKeys) {
    for (uint64_t k = 1; k <= 3; ++k) {
        ASSERT_EQ(Add(k, "r"), api::kOk);
    }
    std::string start(120, '\0');
    const uint64_t two = 2;
    std::memcpy(start.data(), &two, 8);
    const CmsRow startRow(start.data(), uint32_t(start.size()), nullptr, 0);
    CmsMatchAllCursor* cursor = nullptr;
    ASSERT_EQ(ctx->PopCursor(&cursor), api::kOk);
    cursor->ReInit(table, &startRow);
    CmsRowWithBuffer out(vol.services.mm);
    mm->refuse = true;
    EXPECT_EQ(table->Enumerate(ctx, cursor, kRefs3EnumForward, &out, 0), api::kErrNoMemory);
    mm->refuse = false;
    std::vector<uint64_t> seen;
    uint32_t flags = kRefs3EnumForward;
    while (table->Enumerate(ctx, cursor, flags, &out, 0) == api::kOk) {
        seen.push_back(KeyOf(out.Row));
        flags |= kRefs3EnumStep;
    }
    // The 64-bit key rule reads the key's first 8 bytes: the walk starts at 2.
    EXPECT_EQ(seen, (std::vector<uint64_t>{2, 3}));
    ctx->PushCursor(cursor);
}

}  // namespace

namespace {

// A table living in a block someone else owns: its last release destroys it
// and drops the block's reference, and never frees the table's storage.
TEST(TableRelease, TablesInACombinedBlock) {
    testing_services::EngineServices services;
    auto* block = new (services.mm) VOZD::CmsReferenced(services.mm);
    ASSERT_NE(block, nullptr);
    alignas(VOZD::CmsAvlTable) unsigned char storage[sizeof(VOZD::CmsAvlTable)];
    auto* table = ::new (static_cast<void*>(storage)) VOZD::CmsAvlTable(
        services.mm, nullptr, VOZD::kRefs3TableInMemory | VOZD::kRefs3TableCombinedBlock);
    block->AddRef();
    table->SetCombinedBlock(block);
    EXPECT_EQ(block->RefCount(), 2);
    EXPECT_EQ(table->Release(), 0);
    EXPECT_EQ(block->RefCount(), 1);
    EXPECT_EQ(block->Release(), 0);
}

}  // namespace
