// The transaction context over a real B+ table: abort and top-level actions
// roll back the table's own undo records, newest first.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"

namespace {

using namespace VOZD;

// Keeps a map beside the table. Insert and Delete change it when the table accepted the change,
// but Abort does not roll it back, so a test that aborts compares with a copy or with literal
// rows.
class TrCtxBPlusTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_kit.ok());
        ASSERT_EQ(m_kit.Create(refs3_test::TableOptions{}), api::kOk);
        // Commits the creation of the table, so that an abort in a test undoes the test's own rows
        // and not the table.
        ASSERT_EQ(m_kit.ctx->Commit(), api::kOk);
    }
    Result Insert(uint64_t key, uint64_t value) {
        const CmsRow row(&key, 8, &value, 8);
        const Result status =
            m_kit.table->AddToIndex(m_kit.ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0);
        if (status == api::kOk) {
            m_model[key] = value;
        }
        return status;
    }
    Result Delete(uint64_t key) {
        const CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
        const Result status = m_kit.table->DeleteFromIndex(m_kit.ctx, &k, 0);
        if (status == api::kOk) {
            m_model.erase(key);
        }
        return status;
    }
    // The table's rows, looked up one by one for every key ever used.
    std::map<uint64_t, uint64_t> Rows(uint64_t keys) {
        std::map<uint64_t, uint64_t> rows;
        CmsRowWithBuffer* out = nullptr;
        // One row buffer is borrowed for the whole loop and reused by the finds; it has to be
        // pushed back before returning.
        EXPECT_EQ(m_kit.ctx->PopRow(&out), api::kOk);
        for (uint64_t key = 0; key < keys; ++key) {
            const CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
            const Result status = m_kit.table->FindRow(m_kit.ctx, &k, out, 0);
            if (status == api::kOk) {
                uint64_t value = 0;
                EXPECT_EQ(out->Row.ValueLength, 8u);
                std::memcpy(&value, out->Row.Value, 8);
                rows[key] = value;
            } else {
                // Any status other than found or not found is a failure, not a missing row.
                EXPECT_EQ(status, api::kNtNotFound);
            }
        }
        m_kit.ctx->PushRow(out);
        return rows;
    }

    refs3_test::BPlusKit m_kit{GetParam()};
    std::map<uint64_t, uint64_t> m_model;
};

TEST_P(TrCtxBPlusTest, AbortRestoresTheCommittedRows) {
    // Enough rows for splits, so the rollback crosses pages.
    const uint64_t keys = 4000;
    // Commits the 2000 even keys. The odd ones are left for the part that is rolled back.
    for (uint64_t k = 0; k < keys; k += 2) {
        ASSERT_EQ(Insert(k, k * 7), api::kOk);
    }
    ASSERT_EQ(m_kit.ctx->Commit(), api::kOk);
    // A copy, because the model goes on changing with the uncommitted work below.
    const auto committed = m_model;
    ASSERT_EQ(Rows(keys), committed);

    for (uint64_t k = 1; k < keys; k += 2) {
        ASSERT_EQ(Insert(k, k), api::kOk);
    }
    // Deletes 667 of the committed keys, so the abort has to put rows back as well as take rows
    // out.
    for (uint64_t k = 0; k < keys; k += 6) {
        ASSERT_EQ(Delete(k), api::kOk);
    }
    // Before the abort the transaction must see its own changes: 2000 + 2000 - 667 rows.
    ASSERT_EQ(Rows(keys), m_model);
    // The rollback has splits to undo, not a single bucket.
    EXPECT_GT(m_kit.table->RootLevel(), 0u);
    EXPECT_EQ(m_kit.ctx->Abort(), api::kOk);
    EXPECT_EQ(Rows(keys), committed);
    // No undo record may be left over for a later abort to apply again.
    EXPECT_EQ(m_kit.ctx->UndoList, nullptr);
}

TEST_P(TrCtxBPlusTest, ActionsKeepOrUndoTheirRows) {
    ASSERT_EQ(Insert(10, 1), api::kOk);
    ASSERT_EQ(m_kit.ctx->Commit(), api::kOk);

    ASSERT_EQ(Insert(20, 2), api::kOk);  // the transaction's own row
    SmsTopLevelAction* kept = nullptr;
    ASSERT_EQ(m_kit.ctx->BeginTopLevelAction(false, &kept), api::kOk);
    ASSERT_EQ(Insert(30, 3), api::kOk);
    SmsTopLevelAction* undone = nullptr;
    // Begun while the first action is still open, so the two are nested.
    ASSERT_EQ(m_kit.ctx->BeginTopLevelAction(false, &undone), api::kOk);
    ASSERT_EQ(Insert(40, 4), api::kOk);
    ASSERT_EQ(Delete(10), api::kOk);
    EXPECT_EQ(m_kit.ctx->AbortTopLevelAction(undone), api::kOk);
    m_kit.ctx->ReleaseTopLevelAction(undone);
    // Undoing the inner action removes 40 and brings 10 back. 30 belongs to the outer action and
    // 20 to the transaction, so both stay.
    EXPECT_EQ(Rows(50), (std::map<uint64_t, uint64_t>{{10, 1}, {20, 2}, {30, 3}}));
    EXPECT_EQ(m_kit.ctx->CommitTopLevelAction(kept), api::kOk);
    m_kit.ctx->ReleaseTopLevelAction(kept);

    // The committed action's row outlives the transaction's abort.
    EXPECT_EQ(m_kit.ctx->Abort(), api::kOk);
    EXPECT_EQ(Rows(50), (std::map<uint64_t, uint64_t>{{10, 1}, {30, 3}}));
}

TEST_P(TrCtxBPlusTest, AbortCleansTheRangeMarkedDirty) {
    RANGE range{1000, 40};
    ASSERT_EQ(m_kit.table->SetRangeDirty(m_kit.ctx, &range, true, nullptr), api::kOk);
    EXPECT_EQ(m_kit.ctx->DirtyRangeTable, m_kit.table);
    EXPECT_EQ(m_kit.ctx->DirtyRange.Start, 1000u);
    EXPECT_EQ(m_kit.ctx->DirtyRange.Length, 40u);
    {
        RANGE probe{1000, 40};
        RANGE clean{};
        // Preset to the opposite of the expected answer, so the call has to write it. A fully
        // dirty range gives kOk with found false.
        bool found = true;
        ASSERT_EQ(m_kit.table->ReturnFirstCleanRange(m_kit.ctx, &probe, &clean, &found, nullptr),
                  api::kOk);
        EXPECT_FALSE(found);
    }
    EXPECT_EQ(m_kit.ctx->Abort(), api::kOk);
    EXPECT_EQ(m_kit.ctx->DirtyRangeTable, nullptr);
    // Any reference the context took while it pointed at the table must be gone after the abort.
    EXPECT_EQ(m_kit.table->RefCount(), 1);
    // The whole range reads clean again (clean runs end at region bounds).
    uint64_t at = 1000;
    // Walks from 1000 to 1040 run by run. Each run must start exactly where the last one ended, so
    // a cluster still dirty shows up as a gap.
    while (at < 1040) {
        RANGE probe{at, 1040 - at};
        RANGE clean{};
        bool found = false;
        ASSERT_EQ(m_kit.table->ReturnFirstCleanRange(m_kit.ctx, &probe, &clean, &found, nullptr),
                  api::kOk);
        ASSERT_TRUE(found);
        ASSERT_EQ(clean.Start, at);
        // An empty run would leave the position unchanged and the loop would not end.
        ASSERT_NE(clean.Length, 0u);
        at += clean.Length;
    }
    EXPECT_EQ(m_kit.ctx->Commit(), api::kOk);
}

// Runs the tests with both cluster sizes, since page size decides how many rows fit before a
// split.
INSTANTIATE_TEST_SUITE_P(Clusters, TrCtxBPlusTest, ::testing::Values(4096u, 65536u));

}  // namespace
