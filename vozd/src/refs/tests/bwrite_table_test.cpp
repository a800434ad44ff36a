// The small changes of a table and the limits of its inserts: row size,
// existing keys, root data, integrity settings, deletion and the delete
// queue.
#include <gtest/gtest.h>

#include "vozd/src/refs/refs1_bptree_undo.h"
#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_bptree_write.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/tests/bwrite_kit.h"

namespace {

using namespace bwrite_test;

constexpr uint32_t kMaxRow = 0x200;
constexpr uint32_t kRootData = 0x40;

class Refs1BPlusTable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_engine.Start(), api::kOk);
        ASSERT_EQ(m_engine.MakeTable(0x1F4, PlainSchema(1, kMaxRow, 0, kRootData), 0x710, &m_table),
                  api::kOk);
    }
    void TearDown() override {
        if (m_table != nullptr) {
            EXPECT_EQ(m_engine.Close(m_table), api::kOk);
        }
    }
    std::vector<uint8_t> RootData() {
        SmsLookupStack1 stack{};
        uint8_t* data = nullptr;
        uint32_t length = 0;
        std::vector<uint8_t> out;
        if (m_table->PinDataWithRoot(m_engine.ctx, false, &data, &length, &stack, false) ==
            api::kOk) {
            out.assign(data, data + length);
        }
        CmsBPlusTable1::CleanupLookupStack(m_engine.ctx, &stack, false);
        return out;
    }
    std::vector<std::pair<uint64_t, uint64_t>> Queue() {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        CmsBPlusTable1* owner = m_table->DeleteQueueOwner();
        if (owner == nullptr || owner->Bindable() == nullptr ||
            owner->Bindable()->DeleteQueue == nullptr) {
            return out;
        }
        CmsRangeMap1* map = owner->Bindable()->DeleteQueue;
        for (const SmsRangeMapEntry* entry = map->First(); entry != nullptr;
             entry = map->Next(entry)) {
            out.emplace_back(entry->Start, entry->Length);
        }
        return out;
    }
    uint32_t UndoRecords() {
        uint32_t n = 0;
        for (SmsUndoRecord1* r = m_engine.ctx->UndoList; r != nullptr; r = r->Next) {
            ++n;
        }
        return n;
    }

    Engine m_engine;
    CmsBPlusTable1* m_table = nullptr;
};

// A row whose entry is the limit + 16 bytes goes in; 8 bytes more is
// refused; an existing key changes nothing; a pre-allocated row is refused.
TEST_F(Refs1BPlusTable, InsertLimits) {
    uint64_t key = 7;
    // Entry = 16 + 8 (key) + value.
    std::vector<uint8_t> value(kMaxRow + 16 - 24, 0x5A);
    CmsRow row(&key, 8, value.data(), uint32_t(value.size()));
    EXPECT_EQ(Refs1EntrySize(8, false, uint32_t(value.size())), kMaxRow + 16);
    EXPECT_EQ(m_table->AddToIndex(m_engine.ctx, &row, 50, 0, nullptr, nullptr), api::kOk);

    uint64_t other = 8;
    std::vector<uint8_t> big(value.size() + 8, 0x5B);
    CmsRow tooBig(&other, 8, big.data(), uint32_t(big.size()));
    EXPECT_EQ(m_table->AddToIndex(m_engine.ctx, &tooBig, 50, 0, nullptr, nullptr),
              api::kNtFileTooLarge);

    std::vector<uint8_t> again(16, 0x11);
    CmsRow same(&key, 8, again.data(), 16);
    EXPECT_EQ(m_table->AddToIndex(m_engine.ctx, &same, 50, 0, nullptr, nullptr), kNtRowExists);
    SmsPreAllocatedRow pre{};
    EXPECT_EQ(m_table->AddToIndex(m_engine.ctx, &tooBig, 50, 0, nullptr, &pre),
              api::kNtInvalidParameter);
    ASSERT_EQ(m_engine.ctx->Commit(false), api::kOk);

    Rows rows;
    ASSERT_EQ(m_engine.ReadAll(m_table, &rows), api::kOk);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->second, value);
    EXPECT_EQ(m_table->RowCount(), 1u);

    CmsKey missing{8, reinterpret_cast<const uint8_t*>(&other)};
    EXPECT_EQ(m_table->DeleteFromIndex(m_engine.ctx, &missing, 0), api::kNtNotFound);
    CmsRow absent(&other, 8, again.data(), 16);
    EXPECT_EQ(m_table->UpdateInIndex(m_engine.ctx, &absent), api::kNtNotFound);
}

// Root data: a write ending exactly at the end is taken (and undone by an
// abort); one byte further is refused.
TEST_F(Refs1BPlusTable, RootDataBounds) {
    std::vector<uint8_t> before = RootData();
    ASSERT_EQ(before.size(), kRootData);
    struct Case {
        uint32_t offset, length;
        Result expected;
    } cases[] = {
        {0, kRootData, api::kOk},
        {kRootData - 8, 8, api::kOk},
        {kRootData - 8, 9, api::kNtInvalidParameter},
        {kRootData, 1, api::kNtInvalidParameter},
        {0xFFFFFFF0u, 0x20, api::kNtInvalidParameter},  // the sum wraps in 32 bits
        {kRootData, 0, api::kOk},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes(c.length, uint8_t(0xA0 + c.offset));
        EXPECT_EQ(m_table->UpdateDataWithRoot(m_engine.ctx, bytes.data(), c.length, c.offset),
                  c.expected)
            << c.offset << "+" << c.length;
        std::vector<uint8_t> now = RootData();
        if (c.expected == api::kOk && c.length != 0) {
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), now.begin() + c.offset));
        }
        ASSERT_EQ(m_engine.ctx->Abort(), api::kOk);
        EXPECT_EQ(RootData(), before) << "abort after " << c.offset << "+" << c.length;
    }
    std::vector<uint8_t> kept(8, 0x77);
    ASSERT_EQ(m_table->UpdateDataWithRoot(m_engine.ctx, kept.data(), 8, kRootData - 8), api::kOk);
    ASSERT_EQ(m_engine.ctx->Commit(false), api::kOk);
    std::vector<uint8_t> after = RootData();
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), after.end() - 8));
}

TEST_F(Refs1BPlusTable, IntegritySettings) {
    MINSTORE_INTEGRITY_INFORMATION_BUFFER keep{kRefs1IntegrityKeep, 0, kRefs1IntegrityNotEnforced};
    uint8_t kindBefore = m_table->IntegrityKind();
    ASSERT_EQ(m_table->SetIntegrityInformation(m_engine.ctx, &keep), api::kOk);
    EXPECT_TRUE(m_table->IntegrityNotEnforced());
    EXPECT_EQ(m_table->IntegrityKind(), kindBefore);

    MINSTORE_INTEGRITY_INFORMATION_BUFFER one{1, 0, 0};
    EXPECT_EQ(m_table->SetIntegrityInformation(m_engine.ctx, &one), api::kNtInvalidParameter);
    EXPECT_TRUE(m_table->IntegrityNotEnforced());

    MINSTORE_INTEGRITY_INFORMATION_BUFFER crc{kRefs1IntegrityCrc64, 0, 0};
    ASSERT_EQ(m_table->SetIntegrityInformation(m_engine.ctx, &crc), api::kOk);
    EXPECT_FALSE(m_table->IntegrityNotEnforced());
    EXPECT_EQ(m_table->IntegrityKind(), kRefs1IntegrityCrc64);
    ASSERT_EQ(m_engine.ctx->Commit(false), api::kOk);
}

// Adjacent ranges queued with one last-record variable share a record; an
// abort takes every record's range out of the queue; a commit keeps them
// queued and discards nothing yet.
TEST_F(Refs1BPlusTable, DeleteQueue) {
    auto base = Queue();
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t records = UndoRecords();
        SmsUndoRecord1* last = nullptr;
        ASSERT_EQ(m_table->AddToDeleteQueue(m_engine.ctx, RANGE{100000, 10}, &last), api::kOk);
        SmsUndoRecord1* first = last;
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(m_table->AddToDeleteQueue(m_engine.ctx, RANGE{100010, 5}, &last), api::kOk);
        EXPECT_EQ(last, first);
        ASSERT_EQ(m_table->AddToDeleteQueue(m_engine.ctx, RANGE{99990, 10}, &last), api::kOk);
        EXPECT_EQ(last, first);
        auto* details = static_cast<SmsDetails1*>(first->Data);
        EXPECT_EQ(details->RangeStart, 99990u);
        EXPECT_EQ(details->RangeLength, 25u);
        ASSERT_EQ(m_table->AddToDeleteQueue(m_engine.ctx, RANGE{200000, 3}, &last), api::kOk);
        EXPECT_NE(last, first);
        EXPECT_EQ(UndoRecords(), records + 2);
        auto queued = Queue();
        auto has = [&](uint64_t start, uint64_t length) {
            return std::find(queued.begin(), queued.end(), std::make_pair(start, length)) !=
                   queued.end();
        };
        EXPECT_TRUE(has(99990, 25));
        EXPECT_TRUE(has(200000, 3));
        size_t discards = m_engine.device->discards.size();
        if (pass == 0) {
            ASSERT_EQ(m_engine.ctx->Abort(), api::kOk);
            EXPECT_EQ(Queue(), base);
        } else {
            ASSERT_EQ(m_engine.ctx->Commit(false), api::kOk);
            EXPECT_EQ(Queue().size(), base.size() + 2);
            // Still named by the durable checkpoint: not discarded yet.
            EXPECT_EQ(m_engine.device->discards.size(), discards);
        }
    }
}

TEST_F(Refs1BPlusTable, DeleteQueueWithoutRecords) {
    auto base = Queue();
    uint32_t flags = m_engine.ctx->Flags;
    m_engine.ctx->Flags |= kRefs1CtxNoUndo;
    SmsUndoRecord1* last = nullptr;
    EXPECT_EQ(m_table->AddToDeleteQueue(m_engine.ctx, RANGE{300000, 4}, &last), api::kOk);
    EXPECT_EQ(last, nullptr);
    EXPECT_EQ(m_engine.ctx->UndoList, nullptr);
    EXPECT_EQ(Queue().size(), base.size() + 1);
    m_engine.ctx->Flags = flags;
    EXPECT_EQ(m_table->AddToDeleteQueue(m_engine.ctx, RANGE{0, 0}, &last),
              api::kNtInvalidParameter);
    EXPECT_EQ(m_table->AddToDeleteQueue(m_engine.ctx, RANGE{~uint64_t{0} - 1, 4}, &last),
              api::kNtInvalidParameter);
    ASSERT_EQ(m_engine.ctx->Commit(false), api::kOk);
}

// Aborting the transaction that deleted a table clears the mark again.
TEST_F(Refs1BPlusTable, DeleteTableAbort) {
    ASSERT_EQ(m_table->DeleteTable(m_engine.ctx), api::kOk);
    EXPECT_NE(m_table->TableFlags() & kRefs1BtDeleted, 0u);
    ASSERT_EQ(m_engine.ctx->Abort(), api::kOk);
    EXPECT_EQ(m_table->TableFlags() & kRefs1BtDeleted, 0u);
}

// Deleting the only entries of a grown tree: an index root left with one
// entry keeps its end entry; the last row makes the root an empty leaf;
// an abort puts the levels back.
TEST_F(Refs1BPlusTable, DeletingEveryRowAndAbort) {
    std::vector<uint8_t> value(400, 0x3C);
    for (uint64_t k = 1; k <= 200; ++k) {
        CmsRow row(&k, 8, value.data(), uint32_t(value.size()));
        ASSERT_EQ(m_table->AddToIndex(m_engine.ctx, &row, 50, 0, nullptr, nullptr), api::kOk);
    }
    ASSERT_EQ(m_engine.ctx->Commit(false), api::kOk);
    uint32_t height = m_table->Height();
    ASSERT_GE(height, 1u);
    for (uint64_t k = 1; k <= 200; ++k) {
        CmsKey key{8, reinterpret_cast<const uint8_t*>(&k)};
        ASSERT_EQ(m_table->DeleteFromIndex(m_engine.ctx, &key, 0), api::kOk) << k;
    }
    Rows rows;
    ASSERT_EQ(m_engine.ReadAll(m_table, &rows), api::kOk);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(m_table->RowCount(), 0u);
    ASSERT_EQ(m_engine.ctx->Abort(), api::kOk);
    EXPECT_EQ(m_table->Height(), height);
    ASSERT_EQ(m_engine.ReadAll(m_table, &rows), api::kOk);
    EXPECT_EQ(rows.size(), 200u);
    EXPECT_EQ(m_table->RowCount(), 200u);
}

}  // namespace

namespace {

using namespace bwrite_test;

// Immediate collapse (an allocator's table) over full leaves: deleting a
// few rows leaves leaves at least half used and merges nothing; deleting on
// until leaves are mostly empty merges or frees one (page count down by
// one); every other row stays.
TEST(Refs1BPlusMerge, LeavesMergeOnlyWhenEmptyEnough) {
    Engine e;
    ASSERT_EQ(e.Start(), api::kOk);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(e.MakeTable(0x1F5, PlainSchema(1, 0x1000), 0x720, &table), api::kOk);
    table->SetTableFlags(kRefs1BtAllocatorTable);
    // Rows of 1000 bytes: 16 fill a leaf; ascending keys with a 90 % split
    // leave full leaves behind.
    std::vector<uint8_t> value(1000, 0x42);
    uint64_t count = 0;
    while (table->Height() == 0 || table->PageCount() < 5) {
        CmsRow row(&count, 8, value.data(), uint32_t(value.size()));
        ASSERT_EQ(table->AddToIndex(e.ctx, &row, 90, 0, nullptr, nullptr), api::kOk);
        ++count;
        ASSERT_LT(count, 1000u);
    }
    ASSERT_EQ(e.ctx->Commit(false), api::kOk);
    ASSERT_EQ(table->Height(), 1u);
    uint64_t pages = table->PageCount();

    std::map<uint64_t, bool> present;
    for (uint64_t k = 0; k < count; ++k) {
        present[k] = true;
    }
    auto erase = [&](uint64_t k) {
        CmsKey key{8, reinterpret_cast<const uint8_t*>(&k)};
        ASSERT_EQ(table->DeleteFromIndex(e.ctx, &key, 0), api::kOk);
        present[k] = false;
    };
    // Seven rows in a row touch at most two leaves, each left at least half
    // used: nothing merges.
    uint64_t k = 16;
    for (; k < 16 + 7; ++k) {
        erase(k);
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(table->PageCount(), pages);
    for (; k < count && table->PageCount() == pages; ++k) {
        erase(k);
        if (HasFatalFailure())
            return;
    }
    ASSERT_EQ(e.ctx->Commit(false), api::kOk);
    EXPECT_EQ(table->PageCount(), pages - 1);
    EXPECT_LE(k, 16u + 32u);
    Rows rows;
    ASSERT_EQ(e.ReadAll(table, &rows), api::kOk);
    uint64_t expected = 0;
    for (auto& [n, here] : present) {
        expected += here ? 1 : 0;
    }
    EXPECT_EQ(rows.size(), expected);
    EXPECT_EQ(table->RowCount(), expected);
    for (auto& [key, v] : rows) {
        uint64_t n;
        std::memcpy(&n, key.data(), 8);
        EXPECT_TRUE(present[n]) << n;
        EXPECT_EQ(v, value);
    }
    EXPECT_EQ(e.Close(table), api::kOk);
}

}  // namespace
