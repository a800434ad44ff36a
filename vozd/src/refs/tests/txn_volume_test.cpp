// Transactions over a started volume: an abort puts a table back exactly,
// whatever splits and deletions it undoes; a committed top-level action
// outlives the abort of its transaction; and an operation gives back every
// pooled row, cursor and lookup stack and every page hold it took.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using namespace VOZD;

constexpr size_t kBytes = size_t{4096} * kRefs1BlockSize;  // 64 MiB
constexpr uint32_t kSchema = 0x1F1;
constexpr uint64_t kObject = 0x710;
const uint8_t kGuid[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
// Reserves a small volume can hold.
constexpr uint64_t kSpare = 64;
constexpr uint64_t kFirst = 8;

using Rows = std::map<uint64_t, std::vector<uint8_t>>;

// Each byte is key * 31 + i * 7 + round modulo 256, so key 1 in round 0 gives 31, 38, 45. The
// round lets a rewritten row differ from the first value under the same key.
std::vector<uint8_t> ValueOf(uint64_t key, uint32_t round, size_t length) {
    std::vector<uint8_t> v(length);
    for (size_t i = 0; i < length; ++i) {
        v[i] = uint8_t(key * 31 + i * 7 + round);
    }
    return v;
}

// Each test gets a fresh device, volume and table. Everything runs in the volume's one context, so
// an open transaction in a test body is also the one the helpers work in, and a helper that
// commits also commits the test's changes.
class VolumeTransactions : public ::testing::Test {
protected:
    void SetUp() override {
        m_volume =
            CFileSystemRefs1::Create(m_services.mm, m_services.strings, nullptr, m_services.log);
        ASSERT_NE(m_volume, nullptr);
        ASSERT_EQ(m_volume->InitFromDevice(&m_device), api::kOk);
        ASSERT_EQ(m_volume->Start(Ctx(), kGuid, kSpare, kFirst), api::kOk) << m_services.Lines();
        // Start's own changes are committed before a test begins, so that an abort in the test
        // body cannot reach back into the volume's creation. The same holds for the commit after
        // the table is created.
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        const SmsSchemaAndProperty1 record =
            Refs1BuiltInSchema(1, 1, 0, 0x3668, 0xC0, 0, 0x4000, 0x1000, 0);
        const Result registered =
            m_volume->GetSchemaTable()->RegisterSchema(Ctx(), kSchema, &record);
        // A volume that already knows this schema id is fine too, since the table just needs the
        // schema to be present.
        ASSERT_TRUE(registered == api::kOk || registered == api::kNtObjectNameCollision);
        ASSERT_EQ(
            m_volume->CreateDurableTableObject(&m_table, Ctx(), kObject, kSchema, false, false),
            api::kOk)
            << m_services.Lines();
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, so the volume or the table may
        // still be null here.
        if (m_volume == nullptr) {
            return;
        }
        // Whatever a test left uncommitted is dropped first, so the write below starts from
        // committed rows. Then the order is write, release the table, shut down, destroy.
        Ctx()->Abort();
        if (m_table != nullptr) {
            EXPECT_EQ(Write(), api::kOk) << m_services.Lines();
            m_table->Release();
        }
        EXPECT_EQ(m_volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk);
        m_volume->Destroy();
    }
    CmsTrCtx1* Ctx() const { return m_volume->GetVolumeContext(); }
    // The table's tree, then a checkpoint record.
    Result Write() {
        // The tree update is committed before the flush that records it, and the flush gets a
        // commit of its own. Each step runs if the one before succeeded, and the first failure is
        // returned.
        Result status = m_table->UpdateBoundTrees(Ctx(), nullptr, 3, nullptr);
        if (status == api::kOk) {
            status = Ctx()->Commit(false);
        }
        if (status == api::kOk) {
            status = m_volume->FlushFlags(Ctx(), 1, nullptr, 0);
        }
        if (status == api::kOk) {
            status = Ctx()->Commit(false);
        }
        return status;
    }

    // Inserts the row, or replaces its value when the key exists, so tests can rewrite rows with
    // the same call. A failed assertion leaves just this helper, not the calling test.
    void Put(uint64_t key, const std::vector<uint8_t>& value) {
        const CmsRow row(&key, 8, value.data(), uint32_t(value.size()));
        Result status = m_table->InsertRow(Ctx(), &row, 50, 0);
        if (status == kNtRowExists) {
            status = m_table->MsUpdateRows(Ctx(), &row);
        }
        ASSERT_EQ(status, api::kOk) << key << "\n" << m_services.Lines();
    }
    void Delete(uint64_t key) {
        // A delete needs the key alone. A missing row counts as a failure, so tests delete keys
        // that are known to exist.
        const CmsRow row(&key, 8, nullptr, 0);
        ASSERT_EQ(m_table->DeleteRow(Ctx(), &row, 0), api::kOk) << key;
    }
    // Reads the whole table into a map, which compares directly with a test's model. It ends with
    // a commit, so changes still open when it is called become permanent: abort or commit first.
    Rows Dump() {
        Rows rows;
        CmsMatchAllCursor1* cursor = nullptr;
        CmsRowWithBuffer* out = nullptr;
        EXPECT_EQ(Ctx()->PopCursor(&cursor), api::kOk);
        EXPECT_EQ(Ctx()->PopRow(&out), api::kOk);
        if (cursor == nullptr || out == nullptr) {
            return rows;
        }
        uint64_t zero = 0;
        // Zero is the smallest unsigned key, so the enumeration starts at or before the first row.
        const CmsRow start(&zero, 8, nullptr, 0);
        cursor->ReInit(m_table, &start);
        uint32_t flags = kRefs1EnumForward;
        Result status;
        while ((status = m_table->Enumerate(Ctx(), cursor, flags, out, 0)) == api::kOk) {
            // The first call positions the cursor on the starting row; the step flag makes the
            // later calls move on. Without it the loop would not advance.
            flags = kRefs1EnumForward | kRefs1EnumStep;
            uint64_t key = 0;
            EXPECT_EQ(out->Row.Key.Length, 8u);
            std::memcpy(&key, out->Row.Key.Data, 8);
            // The same output row is used for every step, so the value is copied out before the
            // next call overwrites it.
            rows[key].assign(out->Row.Value, out->Row.Value + out->Row.ValueLength);
        }
        // Running out of rows may be reported either way; another status means that the
        // enumeration broke off and the map is incomplete.
        EXPECT_TRUE(status == api::kNtNoMoreMatches || status == api::kNtNotFound)
            << std::hex << status;
        // The cursor lets go of its page before it returns to the pool, because a pin kept there
        // would fail the idle check.
        cursor->ReInit(nullptr, nullptr);
        Ctx()->PushRow(out);
        Ctx()->PushCursor(cursor);
        EXPECT_EQ(Ctx()->Commit(false), api::kOk);
        return rows;
    }
    // Between operations nothing is lent and no page is held.
    void ExpectIdle() {
        EXPECT_EQ(Ctx()->RowsLent(), 0u);
        EXPECT_EQ(Ctx()->CursorsLent(), 0u);
        EXPECT_EQ(Ctx()->StacksLent(), 0u);
        // This holds after a commit or an abort, not in the middle of a transaction that has
        // changes.
        EXPECT_EQ(Ctx()->UndoList, nullptr);
        EXPECT_EQ(Ctx()->TopLevelDepth, 0u);
        EXPECT_EQ(Ctx()->ExpressionCount, 0);
        CmsPageTable1& pages = m_table->CacheInfo()->PageTable;
        for (SmsPage1* p = pages.First(); p != nullptr; p = pages.Next(p)) {
            EXPECT_EQ(p->UndoHolds, 0u) << p->Lcn;
            EXPECT_EQ(p->Pins, 0u) << p->Lcn;
        }
    }

    // Declared first, the services are destroyed last, after the device that follows them.
    refs1_test::EngineServices m_services;
    testing_dev::MemDevice m_device{kBytes, 512};
    CFileSystemRefs1* m_volume = nullptr;
    CmsBPlusTable1* m_table = nullptr;
};

TEST_F(VolumeTransactions, AbortPutsTheTableBackAcrossSplitsAndDeletions) {
    Rows model;
    for (uint64_t k = 0; k < 120; ++k) {
        model[k * 10] = ValueOf(k * 10, 0, 200);
        Put(k * 10, model[k * 10]);
    }
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    ASSERT_EQ(Dump(), model);
    ExpectIdle();

    // One operation that grows the tree, removes and rewrites rows.
    for (uint64_t k = 0; k < 400; ++k) {
        // Keys ending in 5 fall between the model's multiples of 10 and overwrite none of them.
        // 400 rows of 308 bytes make 123,200 bytes, more than seven pages of 0x4000, so the tree
        // has to split.
        Put(k * 10 + 5, ValueOf(k, 1, 300));
    }
    for (uint64_t k = 0; k < 120; k += 3) {
        Delete(k * 10);
    }
    // The deletions took k = 0, 3, 6 and so on. This loop shortens the rows at k = 1, 4, 7 from
    // 200 to 100 bytes, and the last third stays untouched, so the abort meets all three
    // situations side by side.
    for (uint64_t k = 1; k < 120; k += 3) {
        Put(k * 10, ValueOf(k, 2, 100));
    }
    EXPECT_EQ(Ctx()->Abort(), api::kOk) << m_services.Lines();
    ExpectIdle();
    EXPECT_EQ(Dump(), model);

    // The same rows survive a checkpoint.
    ASSERT_EQ(Write(), api::kOk) << m_services.Lines();
    EXPECT_EQ(Dump(), model);
    ExpectIdle();
}

TEST_F(VolumeTransactions, CommittedTopLevelActionOutlivesTheAbort) {
    Put(1, ValueOf(1, 0, 40));
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    Put(2, ValueOf(2, 0, 40));
    SmsTopLevelAction1 action{};
    Ctx()->BeginTopLevelAction(&action, false);
    Put(3, ValueOf(3, 0, 40));
    Delete(1);
    ASSERT_EQ(Ctx()->CommitTopLevelAction(&action), api::kOk);
    Put(4, ValueOf(4, 0, 40));
    EXPECT_EQ(Ctx()->Abort(), api::kOk) << m_services.Lines();
    ExpectIdle();
    // Row 1 was deleted and row 3 added inside the committed action, so both changes stand. Rows 2
    // and 4 lie before and after it in the outer transaction and go with the abort.
    const Rows want{{3, ValueOf(3, 0, 40)}};
    EXPECT_EQ(Dump(), want);

    // An aborted action takes back only its own changes.
    Put(5, ValueOf(5, 0, 40));
    SmsTopLevelAction1 inner{};
    Ctx()->BeginTopLevelAction(&inner, false);
    Put(6, ValueOf(6, 0, 40));
    Delete(3);
    EXPECT_EQ(Ctx()->AbortTopLevelAction(&inner), api::kOk);
    // The outer transaction goes on after the inner abort: row 6 is gone and row 3 is back, while
    // row 5 is still pending and is kept by this commit.
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    ExpectIdle();
    const Rows after{{3, ValueOf(3, 0, 40)}, {5, ValueOf(5, 0, 40)}};
    EXPECT_EQ(Dump(), after);
}

// The commit's tree update is the table's own, run in the same context
// with the base table of the newest change, and its status is the commit's.
CmsUndoDispatch1::TreeUpdateFn g_realUpdate = nullptr;
// The replacement update is a lambda without captures, so what it records and the status it is
// told to return live in globals.
CmsTable1* g_updated = nullptr;
int g_updates = 0;
Result g_forced = api::kOk;

TEST_F(VolumeTransactions, CommitRunsTheTablesTreeUpdate) {
    g_realUpdate = CmsUndoDispatch1::TreeUpdate();
    ASSERT_NE(g_realUpdate, nullptr);  // installed by the volume
    CmsUndoDispatch1::SetTreeUpdate([](CmsTrCtx1* ctx, CmsTable1* t) -> Result {
        ++g_updates;
        g_updated = t;
        // The real update runs even when a failure is forced, so the tree is in its proper state
        // and just the reported status differs.
        const Result status = g_realUpdate(ctx, t);
        return g_forced != api::kOk ? g_forced : status;
    });
    Rows model;
    for (uint64_t k = 0; k < 60; ++k) {
        model[k] = ValueOf(k, 4, 500);
        Put(k, model[k]);
    }
    EXPECT_EQ(Ctx()->Commit(true), api::kOk) << m_services.Lines();
    // Sixty changes to one table lead to a single update at the commit, not one for each row.
    EXPECT_EQ(g_updates, 1);
    EXPECT_EQ(g_updated, m_table);
    ExpectIdle();
    EXPECT_EQ(Dump(), model);
    // A failing update is the commit's result; the changes stay committed.
    Put(100, ValueOf(100, 4, 500));
    model[100] = ValueOf(100, 4, 500);
    g_forced = api::kNtDiskFull;
    EXPECT_EQ(Ctx()->Commit(true), api::kNtDiskFull);
    g_forced = api::kOk;
    EXPECT_EQ(g_updates, 2);
    ExpectIdle();
    EXPECT_EQ(Dump(), model);
    // Without changes nothing is updated.
    EXPECT_EQ(Ctx()->Commit(true), api::kOk);
    EXPECT_EQ(g_updates, 2);
    // The hook is static and outlives this test, so the volume's own update is put back for the
    // teardown and the tests that follow.
    CmsUndoDispatch1::SetTreeUpdate(g_realUpdate);
}

TEST_F(VolumeTransactions, CursorStoppedMidwayLetsGoOfItsPages) {
    for (uint64_t k = 0; k < 80; ++k) {
        Put(k, ValueOf(k, 5, 400));
    }
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    CmsMatchAllCursor1* cursor = nullptr;
    CmsRowWithBuffer* out = nullptr;
    ASSERT_EQ(Ctx()->PopCursor(&cursor), api::kOk);
    ASSERT_EQ(Ctx()->PopRow(&out), api::kOk);
    uint64_t zero = 0;
    const CmsRow start(&zero, 8, nullptr, 0);
    cursor->ReInit(m_table, &start);
    uint32_t flags = kRefs1EnumForward;
    // Three steps out of 80 rows leave the cursor in the middle of the table, where an enumeration
    // that runs to its end would not stop.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(m_table->Enumerate(Ctx(), cursor, flags, out, 0), api::kOk);
        flags |= kRefs1EnumStep;
    }
    uint32_t pinned = 0;
    CmsPageTable1& pages = m_table->CacheInfo()->PageTable;
    for (SmsPage1* p = pages.First(); p != nullptr; p = pages.Next(p)) {
        pinned += p->Pins;
    }
    EXPECT_NE(pinned, 0u);  // the cursor holds its leaf between steps
    // Giving up the table releases the pinned leaf. This comes before the cursor is pushed back,
    // and the idle check then expects every pin count to be zero.
    cursor->ReInit(nullptr, nullptr);
    Ctx()->PushRow(out);
    Ctx()->PushCursor(cursor);
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    ExpectIdle();
}

}  // namespace
