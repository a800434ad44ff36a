// The tree update under a started volume: the checkpoints of a new volume
// write its global tables' changed trees, so that the volume, shut down,
// starts again read-only from the record those checkpoints wrote, every
// root and child read through its reference's checksums.
#include <gtest/gtest.h>

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

class UpdateStarted : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UpdateStarted, ANewVolumeStartsAgainFromWhatItsCheckpointsWrote) {
    refs3_test::StartedOptions options;
    options.clusterSize = GetParam();
    refs3_test::StartedVolume v(options);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    const int64_t writes = v.device->writes;
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    EXPECT_EQ(v.fs->GetVolumeFlags() & VOZD::kRefs3VolumeNeedsCheck, 0u);
    EXPECT_EQ(v.Shutdown(), api::kOk);
    EXPECT_EQ(v.device->writes, writes);
    // And read-write, twice: each start's checkpoints keep it whole.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(v.Mount(false), api::kOk) << round << v.services.Lines();
        ASSERT_EQ(v.Shutdown(), api::kOk) << round;
    }
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    EXPECT_EQ(v.Shutdown(), api::kOk);
}

INSTANTIATE_TEST_SUITE_P(Clusters, UpdateStarted, ::testing::Values(4096u, 65536u));

}  // namespace

namespace {

using namespace VOZD;

const SmsSchemaAndProperty* KeyedSchema() {
    static const refs3_test::SchemaRecord record = [] {
        refs3_test::SchemaRecord r = refs3_test::MakeSchema(refs3_test::TableOptions());
        r.Def()->PageSize = kRefs3SchemaPageSizeDefault;
        return r;
    }();
    return record.Get();
}

api::Result OpenTable(refs3_test::StartedVolume& v, bool open, CmsBPlusTable** table) {
    CmsSchemaTable* schemas = v.fs->GetSchemaTable();
    if (schemas->Find(0x1F4) == nullptr) {
        const api::Result st = schemas->RegisterSchema(v.ctx, 0x1F4, KeyedSchema());
        if (st != api::kOk) {
            return st;
        }
    }
    api::Result st = v.fs->CreateDurableTableObject(table, v.ctx, 2000, 0x1F4, open, false);
    return st == api::kOk ? v.ctx->Commit() : st;
}

api::Result Put(CmsTrCtx* ctx, CmsBPlusTable* table, uint64_t key, uint8_t fill) {
    uint8_t value[40];
    std::memset(value, fill, sizeof(value));
    const CmsRow row(&key, 8, value, sizeof(value));
    return table->AddToIndex(ctx, &row, 90, 0, nullptr, nullptr, nullptr, 0);
}

// A table made on a started volume, grown past its root and with a batch
// rolled back, is written by its first tree update with every changed page
// named by its parent: nothing is reported as unrecoverable, the volume is
// not marked for a check, and its rows come back after a restart.
TEST_P(UpdateStarted, AFreshTablesFirstUpdateReportsNothing) {
    refs3_test::StartedOptions options;
    options.clusterSize = GetParam();
    refs3_test::StartedVolume v(options);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    CmsBPlusTable* table = nullptr;
    ASSERT_EQ(OpenTable(v, true, &table), api::kNtNotFound);
    ASSERT_EQ(OpenTable(v, false, &table), api::kOk) << v.services.Lines();
    uint64_t key = 1;
    for (; table->RootLevel() == 0 || key <= 400; ++key) {
        ASSERT_EQ(Put(v.ctx, table, key, uint8_t(key)), api::kOk) << key;
    }
    const uint64_t last = key - 1;
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    for (uint64_t k = last + 1; k <= last + 200; ++k) {
        ASSERT_EQ(Put(v.ctx, table, k, 0xEE), api::kOk) << k;
    }
    ASSERT_EQ(v.ctx->Abort(), api::kOk);
    ASSERT_EQ(table->UpdateTree(v.ctx, nullptr, 3, nullptr, nullptr), api::kOk)
        << v.services.Lines();
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    EXPECT_EQ(v.fs->GetUnrecoverableMetadataCount(), 0u);
    EXPECT_EQ(v.fs->GetVolumeFlags() & kRefs3VolumeNeedsCheck, 0u) << v.services.Lines();
    table->Release();
    ASSERT_EQ(v.Shutdown(), api::kOk);

    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    ASSERT_EQ(OpenTable(v, true, &table), api::kOk) << v.services.Lines();
    for (uint64_t k = 1; k <= last + 200; ++k) {
        const CmsKey probe{8, reinterpret_cast<const uint8_t*>(&k)};
        CmsRowWithBuffer row(v.ctx->MemoryManager());
        const api::Result st = table->FindInIndex(v.ctx, &probe, &row, 0, nullptr);
        if (k <= last) {
            ASSERT_EQ(st, api::kOk) << k;
            ASSERT_EQ(row.Row.ValueLength, 40u);
            EXPECT_EQ(row.Row.Value[0], uint8_t(k));
        } else {
            ASSERT_NE(st, api::kOk) << k;
        }
    }
    table->Release();
    EXPECT_EQ(v.fs->GetVolumeFlags() & kRefs3VolumeNeedsCheck, 0u);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

}  // namespace
