// A table's object-record payload reaches the object table and comes back
// after a restart.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;

// Both tests take a volume through create, write, shutdown and remount, then read back what was
// written, so a value that had only been held in memory would fail them. The first stores a byte
// string through a table and reads it from the object table; the second stores a row in a table
// nested inside another table's row. Schemas must be registered before the tables that name them
// are created. Table pointers are released before shutdown, and after the mount everything is
// fetched again through the volume's file system object.
constexpr uint32_t kSchema = 0x1E1;

// Outlives every volume of the test (the tables keep it): 64-bit keys, the
// volume's page size.
const refs3_test::SchemaRecord& Schema() {
    // The lambda runs once, on the first call, and finishes editing the definition before the
    // record becomes const, so later calls return the same object.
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

// A child table's schema: its root lives in a row of its parent.
constexpr uint32_t kChildSchema = 0x1E2;
const refs3_test::SchemaRecord& ChildSchema() {
    static const refs3_test::SchemaRecord schema = [] {
        refs3_test::TableOptions o;
        o.schemaId = kChildSchema;
        o.rootSize = 0x198;
        refs3_test::SchemaRecord r = refs3_test::MakeSchema(o);
        // The row holds the index root's own fields beside the bucket.
        r.Def()->AllocatorParameter = SmsIndexRoot::kSize;
        r.Def()->PageSize = kRefs3SchemaPageSizeDefault;
        r.Def()->MaxRowSize = kRefs3SchemaMaxRowDefault;
        return r;
    }();
    return schema;
}

// The parameter is the cluster size in bytes, which each test copies into its volume options
// before starting the volume.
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
        // CmsData takes a non-const pointer, so the bytes come from a mutable copy and `text`
        // stays untouched for the final comparison. The copy must outlive the call, because `data`
        // only points into it.
        std::string bytes = text;
        CmsData data;
        // The length is 20 here and leaves out the terminating zero.
        data.Length = uint32_t(bytes.size());
        data.Data = reinterpret_cast<uint8_t*>(bytes.data());
        ASSERT_EQ(table->SetObjectRecordPayload(v.ctx, &data), api::kOk) << v.services.Lines();
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
        // The payload is committed first; the tree update then runs and gets a commit of its own,
        // both before shutdown.
        ASSERT_EQ(table->UpdateTree(v.ctx, nullptr, 3, nullptr, nullptr), api::kOk)
            << v.services.Lines();
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
        table->UninitializeCaching(table);
        table->Release();
    }
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    // The buffer is viewed as LcnWithChecksum entries, hence the explicit alignment; its size in
    // bytes goes along with it.
    alignas(8) uint8_t room[512] = {};
    SmsLsn lsn{};
    CmsData payload;
    // The record is looked up by identifier 0x777 in the object table itself, without opening the
    // table again.
    ASSERT_EQ(
        v.fs->GetObjectTable()->GetObjectRecordOfIdentifier(
            v.ctx, 0x777, reinterpret_cast<LcnWithChecksum*>(room), sizeof(room), &lsn, &payload),
        api::kOk)
        << v.services.Lines();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.Data), payload.Length), text);
    // The payload is given back through the context's memory manager, so this has to come before
    // the shutdown.
    payload.Free(v.ctx->MemoryManager());
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

// A child table embedded in a row of a durable table keeps its rows
// across a restart.
TEST_P(ObjectPayload, EmbeddedChildTableComesBack) {
    refs3_test::StartedOptions o;
    o.clusterSize = GetParam();
    o.lendAllocator = false;
    refs3_test::StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.fs->GetSchemaTable()->RegisterSchema(v.ctx, kSchema, Schema().Get()), api::kOk)
        << v.services.Lines();
    ASSERT_EQ(v.fs->GetSchemaTable()->RegisterSchema(v.ctx, kChildSchema, ChildSchema().Get()),
              api::kOk)
        << v.services.Lines();
    const SmsSchemaAndProperty* childSchema = v.fs->GetSchemaTable()->Find(kChildSchema);
    ASSERT_NE(childSchema, nullptr);
    const uint64_t childKey = 42;
    // The row points at the by-value `key` and at the caller's string, both of which live until
    // AddToIndex returns. Keys are 8 raw bytes, matching the 64-bit key schema.
    auto put = [&](CmsBPlusTable* t, uint64_t key, const std::string& value) {
        const CmsRow row(&key, 8, value.data(), uint32_t(value.size()));
        return t->AddToIndex(v.ctx, &row, 90, 0, nullptr, nullptr, nullptr, 0);
    };
    {
        CmsBPlusTable* parent = nullptr;
        ASSERT_EQ(v.fs->CreateDurableTableObject(&parent, v.ctx, 0x778, kSchema, false, false),
                  api::kOk)
            << v.services.Lines();
        CmsBPlusTable* child = nullptr;
        // The child is addressed by its parent and a row key, here 42, instead of by an object
        // identifier of its own.
        ASSERT_EQ(v.fs->CreateDurableChildTable(&child, v.ctx, parent, &childKey, 8, childSchema,
                                                false, false),
                  api::kOk)
            << v.services.Lines();
        ASSERT_EQ(put(child, 7, "seven"), api::kOk) << v.services.Lines();
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
        // The child's root is in the parent's row: one update writes both.
        ASSERT_EQ(parent->UpdateTree(v.ctx, nullptr, 3, nullptr, nullptr), api::kOk)
            << v.services.Lines();
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
        // The child goes first, since its root lives in a row of the parent.
        child->Release();
        parent->UninitializeCaching(parent);
        parent->Release();
    }
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    CmsBPlusTable* parent = nullptr;
    // The flag after the schema is true here and was false at creation: this time the table
    // already exists on the volume. The child below follows the same pattern.
    ASSERT_EQ(v.fs->CreateDurableTableObject(&parent, v.ctx, 0x778, kSchema, true, false), api::kOk)
        << v.services.Lines();
    CmsBPlusTable* child = nullptr;
    // The schema is looked up again, because the pointer found earlier came from the schema table
    // as it was before the restart.
    ASSERT_EQ(
        v.fs->CreateDurableChildTable(&child, v.ctx, parent, &childKey, 8,
                                      v.fs->GetSchemaTable()->Find(kChildSchema), true, false),
        api::kOk)
        << v.services.Lines();
    const uint64_t key = 7;
    const CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
    CmsRowWithBuffer row(v.ctx->MemoryManager());
    // Finding key 7 needs the whole chain to have survived: the parent's table, its row 42 holding
    // the child's root, and the child's own row.
    ASSERT_EQ(child->FindRow(v.ctx, &k, &row, 0), api::kOk) << v.services.Lines();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.Row.Value), row.Row.ValueLength),
              "seven");
    child->Release();
    parent->Release();
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

// Two tests at two cluster sizes, 4 KiB and 64 KiB, give four runs.
INSTANTIATE_TEST_SUITE_P(Clusters, ObjectPayload, ::testing::Values(4096u, 65536u));

}  // namespace
