// A table's object-record payload reaches the object table and comes back
// after a restart.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;

constexpr uint32_t kSchema = 0x1E1;

// Outlives every volume of the test (the tables keep it): 64-bit keys, the
// volume's page size.
const refs3_test::SchemaRecord& Schema() {
    static const refs3_test::SchemaRecord schema = [] {
        refs3_test::TableOptions o;
        o.schemaId = kSchema;
        refs3_test::SchemaRecord r = refs3_test::MakeSchema(o);
        r.Def()->PageSize = kRefs3SchemaPageSizeDefault;
        r.Def()->MaxRowSize = kRefs3SchemaMaxRowDefault;
        return r;
    }();
    return schema;
}

class ObjectPayload : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }
};

TEST_P(ObjectPayload, ComesBackAfterARestart) {
    refs3_test::StartedOptions o;
    o.clusterSize = GetParam();
    o.lendAllocator = false;
    refs3_test::StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    const std::string text = "payload of the table";
    ASSERT_EQ(v.fs->GetSchemaTable()->RegisterSchema(v.ctx, kSchema, Schema().Get()), api::kOk)
        << v.services.Lines();
    {
        CmsBPlusTable* table = nullptr;
        ASSERT_EQ(v.fs->CreateDurableTableObject(&table, v.ctx, 0x777, kSchema, false, false),
                  api::kOk)
            << v.services.Lines();
        std::string bytes = text;
        CmsData data;
        data.Length = uint32_t(bytes.size());
        data.Data = reinterpret_cast<uint8_t*>(bytes.data());
        ASSERT_EQ(table->SetObjectRecordPayload(v.ctx, &data), api::kOk) << v.services.Lines();
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
        ASSERT_EQ(table->UpdateTree(v.ctx, nullptr, 3, nullptr, nullptr), api::kOk)
            << v.services.Lines();
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
        table->UninitializeCaching(table);
        table->Release();
    }
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    alignas(8) uint8_t room[512] = {};
    SmsLsn lsn{};
    CmsData payload;
    ASSERT_EQ(
        v.fs->GetObjectTable()->GetObjectRecordOfIdentifier(
            v.ctx, 0x777, reinterpret_cast<LcnWithChecksum*>(room), sizeof(room), &lsn, &payload),
        api::kOk)
        << v.services.Lines();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.Data), payload.Length), text);
    payload.Free(v.ctx->MemoryManager());
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

INSTANTIATE_TEST_SUITE_P(Clusters, ObjectPayload, ::testing::Values(4096u, 65536u));

}  // namespace
