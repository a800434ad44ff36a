// The schema table on the kit's volume (4 KiB and 64 KiB clusters): the
// record layout, the built-in sets as registration normalises them, the
// checks of a registration, the volume table schemas by version, the
// on-disk pair written and read back, and out-of-memory paths.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <vector>

#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trash.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"
#include "vozd/src/refs/refs3/tests/schema_tables_kit.h"

namespace VOZD {
namespace {

using schema_test::RootReference;
using schema_test::SchemaVolume;

TEST(Refs3SchemaRecord, LayoutOfTheRecordAndItsDefinition) {
    static_assert(sizeof(SmsSchemaAndProperty) == 80);
    static_assert(offsetof(SmsSchemaAndProperty, Definition) == 24);
    // A record built by hand at the byte offsets of the on-disk form.
    alignas(8) uint8_t bytes[80] = {};
    const uint32_t words[][2] = {{0, 80},        {4, 24},        {24 + 0, 56}, {24 + 4, 9},
                                 {24 + 24, 400}, {24 + 28, 128}, {24 + 36, 2}, {24 + 40, 8},
                                 {24 + 44, 1},   {24 + 48, 1}};
    for (const auto& w : words) {
        std::memcpy(bytes + w[0], &w[1], 4);
    }
    const uint16_t rootId = 1;
    std::memcpy(bytes + 24 + 8, &rootId, 2);
    ASSERT_EQ(Refs3CheckSchemaRecord(bytes, sizeof(bytes)), api::kOk);
    const SmsSchemaAndProperty made = Refs3BuiltInSchema(9, 1, 0, 400, 128, 0, 2, 8, 1);
    uint8_t madeBytes[80];
    std::memcpy(madeBytes, &made, 80);
    // Spare3 (75 at 24 + 52) is the only field the hand-built record lacks.
    uint16_t spare3 = 0;
    std::memcpy(&spare3, madeBytes + 24 + 52, 2);
    EXPECT_EQ(spare3, 75);
    std::memset(madeBytes + 24 + 52, 0, 2);
    EXPECT_EQ(std::memcmp(bytes, madeBytes, 80), 0);
}

TEST(Refs3SchemaRecord, RecordsReadFromDiskAreChecked) {
    struct Case {
        const char* what;
        uint32_t recordLength, definitionOffset, definitionLength, rowLength;
        Result want;
    };
    const Case cases[] = {
        {"standard", 80, 24, 56, 80, api::kOk},
        {"record longer than the row", 88, 24, 56, 80, api::kNtFileCorrupt},
        {"definition past the record", 80, 32, 56, 80, api::kNtFileCorrupt},
        {"definition offset not aligned", 84, 28, 56, 84, api::kNtFileCorrupt},
        {"short definition", 80, 24, 48, 80, api::kNtFileCorrupt},
        {"definition length past the record", 80, 24, 64, 80, api::kNtFileCorrupt},
        {"row too short for the head", 80, 24, 56, 4, api::kNtFileCorrupt},
    };
    for (const Case& c : cases) {
        alignas(8) uint8_t bytes[96] = {};
        std::memcpy(bytes, &c.recordLength, 4);
        std::memcpy(bytes + 4, &c.definitionOffset, 4);
        if (c.definitionOffset + 4 <= sizeof(bytes)) {
            std::memcpy(bytes + c.definitionOffset, &c.definitionLength, 4);
        }
        EXPECT_EQ(Refs3CheckSchemaRecord(bytes, c.rowLength), c.want) << c.what;
    }
}

// What registration makes of each built-in schema: the values as the Parts
// give them, with the placeholders resolved (P the volume's page size).
struct Expected {
    uint32_t id, keyType, rootSize, rootDataSize, pageSize, maxRow, flags, spare1;
};

void ExpectRegistered(const CmsSchemaTable& table, const Expected& e) {
    const SmsPropertyDef* d = table.FindDefinition(e.id);
    ASSERT_NE(d, nullptr) << std::hex << e.id;
    EXPECT_EQ(d->KeyType, e.keyType) << std::hex << e.id;
    EXPECT_EQ(d->RootSize, e.rootSize) << std::hex << e.id;
    EXPECT_EQ(d->RootDataSize, e.rootDataSize) << std::hex << e.id;
    EXPECT_EQ(d->PageSize, e.pageSize) << std::hex << e.id;
    EXPECT_EQ(d->MaxRowSize, e.maxRow) << std::hex << e.id;
    EXPECT_EQ(d->PropertyFlags, e.flags) << std::hex << e.id;
    EXPECT_EQ(d->Spare1, e.spare1) << std::hex << e.id;
    EXPECT_EQ(d->SchemaId, e.id);
    EXPECT_EQ(d->RootCheckId, e.id);
}

class SchemaSets : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SchemaSets, CoreSchemasAfterRegistration) {
    SchemaVolume v(GetParam());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.schemas->InitializePhase1(v.ctx()), api::kOk);
    EXPECT_NE(v.schemas->Flags() & CmsSchemaTable::kInMemoryOnly, 0u);
    const bool small = GetParam() == 4096;
    const uint32_t p = small ? 0x4000 : 0x10000;  // the larger of cluster and page
    const uint32_t q = p / 4;
    const uint32_t all = 0xFFFFFFFF;
    const uint32_t schemaRoot = small ? 3480 : 55704;
    const Expected core[] = {
        {0xE060, 2, schemaRoot, 0xC8, p, q, 0, 0},
        {0x4, 1, 0, 0, p, all, 0, all},
        {0xE010, 3, 0, 0x200, p, q, 0x32, all},
        {0x6, 3, 0, 0x200, p, q, 0x32, all},
        {0xE0B0, 3, 0, 0x200, p, q, 0x42, 0},
        {0xE0C0, 10, 0, 0x200, p, q, 0x500, 0},
        {0xE100, 10, 0, 0x200, p, q, 0x200, 0},
        {0xE030, 6, 0, 0x200, p, q, 0, all},
        {0xE040, 8, 0, 0x200, p, q, 0, 0},
        // Range tables (flag 4) take key type 11 and flag 2.
        {0xE050, 11, 0x100, 0x48, p, q, 6, 0},
        {0xE070, 3, 0, 0, p, all, 0, 0},
        {0xE090, 2, 0x100, 0x48, p, q, 0, 0},
        {0xE0D0, 6, 0, 0xC0, p, q, 0, 0},
        {0xE0E0, 9, 0x190, 0x80, p, q, 1, 0},
        {0xE0F0, 11, 0x160, 0x60, p, q, 0xE, 0},
        {0xE080, 3, 0, 0x200, p, q, 0xC2, 0},
        {0xE110, 1, 0, 0x200, p, q, 0x80, 0},
    };
    EXPECT_EQ(v.schemas->Count(), 17u);
    for (const Expected& e : core) {
        ExpectRegistered(*v.schemas, e);
    }
    // The array is sorted by id.
    for (uint32_t i = 1; i < v.schemas->Count(); ++i) {
        EXPECT_LT(v.schemas->Entries()[i - 1].SchemaId, v.schemas->Entries()[i].SchemaId);
    }
    // The copies' lengths are multiples of 8 and the allocator parameter of
    // 0xE090 came through.
    EXPECT_EQ(v.schemas->FindDefinition(0xE090)->AllocatorParameter, 0x100u);
    EXPECT_EQ(v.schemas->Find(0xE060)->RecordLength % 8, 0u);
}

TEST_P(SchemaSets, VolumeSchemasByVersion) {
    const bool small = GetParam() == 4096;
    const uint32_t m = small ? 0x4000 : 0x10000;
    const uint32_t q = m / 4;
    const Expected all[] = {
        {0x130, 9, 0, 0x40, m, q, 0, 0},        {0x110, 9, 0x190, 0x80, m, q, 1, 0},
        {0x120, 11, 0x160, 0x60, m, q, 0xE, 0}, {0x140, 1, 0, 0xC0, m, q, 0x81, 0},
        {0x150, 1, 0, 0xC0, m, q, 0, 0},        {0x160, 9, 0, 0xC0, m, q, 0, 0},
        {0x170, 9, 0x190, 0x80, m, q, 9, 0},    {0x180, 9, 0x280, 0x80, m, q, 1, 0},
        {0x1A0, 11, 0x178, 0x60, m, q, 0xE, 0}, {0x190, 9, 0x280, 0x80, m, q, 9, 0},
    };
    for (uint8_t minor : {uint8_t(2), uint8_t(3), uint8_t(4)}) {
        SchemaVolume v(GetParam());
        ASSERT_TRUE(v.ok());
        ASSERT_EQ(v.schemas->InitializePhase1(v.ctx()), api::kOk);
        v.schemas->SetMinorVersion(minor);
        v.schemas->InitializeRefsSchemas(v.ctx());
        const uint32_t registered = minor >= 3 ? 10 : 7;
        EXPECT_EQ(v.schemas->Count(), 17u + registered) << int(minor);
        for (uint32_t i = 0; i < 10; ++i) {
            if (i < registered) {
                ExpectRegistered(*v.schemas, all[i]);
            } else {
                EXPECT_EQ(v.schemas->Find(all[i].id), nullptr) << std::hex << all[i].id;
            }
        }
        EXPECT_EQ(v.schemas->FindDefinition(0x150)->AllocatorParameter, 0x200u);
        // Once more changes nothing.
        std::vector<const SmsSchemaAndProperty*> before;
        for (uint32_t i = 0; i < v.schemas->Count(); ++i) {
            before.push_back(v.schemas->Entries()[i].Schema);
        }
        v.schemas->InitializeRefsSchemas(v.ctx());
        ASSERT_EQ(v.schemas->Count(), before.size());
        for (uint32_t i = 0; i < v.schemas->Count(); ++i) {
            EXPECT_EQ(v.schemas->Entries()[i].Schema, before[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, SchemaSets, ::testing::Values(4096u, 65536u));

TEST(Refs3SchemaRegister, ChecksAndRewritesOfARegistration) {
    SchemaVolume v(65536);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.schemas->InitializePhase1(v.ctx()), api::kOk);
    struct Case {
        const char* what;
        uint32_t id, keyType, rootSize, pageSize, maxRow, flags;
        Result want;
        uint32_t pageAfter, maxRowAfter, keyAfter;
    };
    const Case cases[] = {
        {"page size of 4 KiB clusters on 64 KiB", 0x900, 1, 0, 0x4000, 8, 0,
         api::kNtInvalidParameter, 0, 0, 0},
        {"placeholders", 0x901, 1, 0, 2, 8, 0, api::kOk, 0x10000, 0x4000, 1},
        {"the volume's page size itself", 0x902, 1, 0, 0x10000, 0x800, 0, api::kOk, 0x10000, 0x800,
         1},
        {"root size not a multiple of 8", 0x903, 1, 12, 2, 8, 0, api::kNtInvalidParameter, 0, 0, 0},
        {"range table", 0x904, 3, 0, 2, 8, 4, api::kOk, 0x10000, 0x4000, MS_KEY_SRANGE},
        {"the same id again", 0x901, 1, 0, 2, 8, 0, api::kNtObjectNameCollision, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const SmsSchemaAndProperty record =
            Refs3BuiltInSchema(c.keyType, 0, 0, c.rootSize, 0, 0, c.pageSize, c.maxRow, c.flags);
        const uint32_t before = v.schemas->Count();
        ASSERT_EQ(v.schemas->RegisterSchema(v.ctx(), c.id, &record), c.want) << c.what;
        if (c.want != api::kOk) {
            EXPECT_EQ(v.schemas->Count(), before) << c.what;
            continue;
        }
        const SmsPropertyDef* d = v.schemas->FindDefinition(c.id);
        ASSERT_NE(d, nullptr) << c.what;
        EXPECT_EQ(d->PageSize, c.pageAfter) << c.what;
        EXPECT_EQ(d->MaxRowSize, c.maxRowAfter) << c.what;
        EXPECT_EQ(d->KeyType, c.keyAfter) << c.what;
    }
    // The standard record of InitializeSchema: rounded sizes, root id 1,
    // spares 1 and 75.
    ASSERT_EQ(v.schemas->InitializeSchema(v.ctx(), 0x950, 9, 0x191, 2, 0x41, 0, 0x1003, 1),
              api::kOk);
    const SmsSchemaAndProperty* r = v.schemas->Find(0x950);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->RecordLength, 80u);
    EXPECT_EQ(r->DefinitionOffset, 24u);
    EXPECT_EQ(r->Definition.DefinitionLength, 56u);
    EXPECT_EQ(r->Definition.RootId, 1u);
    EXPECT_EQ(r->Definition.RootSize, 0x198u);
    EXPECT_EQ(r->Definition.RootDataSize, 0x48u);
    EXPECT_EQ(r->Definition.MaxRowSize, 0x1000u);
    EXPECT_EQ(r->Definition.Spare2, 1u);
    EXPECT_EQ(r->Definition.Spare3, 75u);
}

// A record longer than 80 bytes keeps its tail, its copy rounded up to 8.
TEST(Refs3SchemaRegister, LongRecordsAreCopiedWhole) {
    SchemaVolume v(4096);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.schemas->InitializePhase1(v.ctx()), api::kOk);
    alignas(8) uint8_t bytes[100] = {};
    SmsSchemaAndProperty base = Refs3BuiltInSchema(1, 0, 0, 0, 0, 0, 2, 8, 0);
    std::memcpy(bytes, &base, 80);
    const uint32_t length = 93;
    std::memcpy(bytes, &length, 4);
    for (uint32_t i = 80; i < 93; ++i) {
        bytes[i] = uint8_t(i);
    }
    ASSERT_EQ(v.schemas->RegisterSchema(v.ctx(), 0x777,
                                        reinterpret_cast<const SmsSchemaAndProperty*>(bytes)),
              api::kOk);
    const SmsSchemaAndProperty* copy = v.schemas->Find(0x777);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->RecordLength, 96u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(copy) + 80, bytes + 80, 13), 0);
}

// Each allocation refused in turn: registration answers out of memory and
// the array stays as it was (the sanitizer sees no leak).
TEST(Refs3SchemaRegister, OutOfMemoryLeavesTheArrayAsItWas) {
    for (int64_t allow = 0; allow < 64; ++allow) {
        SchemaVolume v(4096);
        ASSERT_TRUE(v.ok());
        v.vol.memory.allow = allow;
        const Result st = v.schemas->InitializePhase1(v.ctx());
        v.vol.memory.allow = -1;
        if (st == api::kOk) {
            EXPECT_EQ(v.schemas->Count(), 17u);
            return;
        }
        EXPECT_EQ(st, api::kErrNoMemory) << allow;
        for (uint32_t i = 0; i < v.schemas->Count(); ++i) {
            EXPECT_NE(v.schemas->Entries()[i].Schema, nullptr);
        }
    }
    ADD_FAILURE() << "phase 1 never succeeded";
}

// The pair made on a new volume holds every registered schema; started
// again from the two roots as the device has them, a fresh schema table
// registers what the core set lacks from the rows.
class SchemaPair : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SchemaPair, RowsWrittenAndReadBack) {
    SchemaVolume v(GetParam());
    ASSERT_TRUE(v.ok());
    CmsTrCtx* ctx = v.ctx();
    RootReference first, second;
    ASSERT_EQ(v.schemas->InitializePhase1(ctx), api::kOk);
    v.schemas->InitializeRefsSchemas(ctx);
    ASSERT_EQ(v.schemas->InitializePhase2(ctx, false, first.get(), second.get(), TierMediaAny),
              api::kOk);
    EXPECT_NE(v.schemas->Flags() & CmsSchemaTable::kCreatePending, 0u);
    ASSERT_EQ(v.schemas->InitializePhase2(ctx, first.get(), second.get(), TierMediaAny), api::kOk);
    EXPECT_EQ(v.schemas->Flags(), 0u);
    CmsFailoverBPlusTable* pair = v.schemas->Table();
    ASSERT_NE(pair, nullptr);
    // Two distinct root pages, each a whole metadata page.
    EXPECT_NE(first.get()->Tuple.Lcn[0], 0u);
    EXPECT_NE(first.get()->Tuple.Lcn[0], second.get()->Tuple.Lcn[0]);
    for (CmsBPlusTable* copy : {pair->FirstCopy(), pair->SecondCopy()}) {
        EXPECT_EQ(copy->TableFlags() & kRefs3SystemTableFlags, kRefs3SystemTableFlags);
        EXPECT_NE(copy->TableFlags() & kRefs3TableCombinedBlock, 0u);
        EXPECT_EQ(copy->PageChecksumType(), 2u);
    }
    // A registration now writes its row at once.
    const SmsSchemaAndProperty extra = Refs3BuiltInSchema(9, 1, 0, 0x40, 0x80, 0, 2, 8, 0);
    ASSERT_EQ(v.schemas->RegisterSchema(ctx, 0x999, &extra), api::kOk);
    ASSERT_EQ(ctx->Commit(), api::kOk);

    // Every registered id has a row in both copies.
    const uint32_t registered = v.schemas->Count();
    for (CmsBPlusTable* copy : {pair->FirstCopy(), pair->SecondCopy()}) {
        std::set<uint32_t> ids;
        std::vector<refs3_test::RowBytes> rows;
        ASSERT_EQ(
            refs3_test::ScanRows(ctx, copy, std::vector<uint8_t>(4, 0), kRefs3EnumForward, &rows),
            api::kOk);
        for (const refs3_test::RowBytes& r : rows) {
            uint32_t id;
            std::memcpy(&id, r.key.data(), 4);
            ids.insert(id);
            EXPECT_EQ(Refs3CheckSchemaRecord(r.value.data(), uint32_t(r.value.size())), api::kOk);
        }
        EXPECT_EQ(ids.size(), registered);
        EXPECT_EQ(ids.count(0x999), 1u);
        EXPECT_EQ(ids.count(0xE060), 1u);
    }
    RootReference firstOnDisk, secondOnDisk;
    v.ReferenceOf(pair->FirstCopy(), &firstOnDisk);
    v.ReferenceOf(pair->SecondCopy(), &secondOnDisk);
    ctx->Release();

    // Started again: phase 1, then the pair opened from the device.
    CmsSchemaTable again(v.mm(), v.vol.fs);
    ASSERT_EQ(again.InitializePhase1(ctx), api::kOk);
    EXPECT_EQ(again.Find(0x999), nullptr);
    ASSERT_EQ(
        again.InitializePhase2(ctx, true, firstOnDisk.get(), secondOnDisk.get(), TierMediaAny),
        api::kOk);
    EXPECT_EQ(again.Count(), registered);
    const SmsPropertyDef* d = again.FindDefinition(0x999);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->KeyType, 9u);
    EXPECT_EQ(d->RootDataSize, 0x80u);
    EXPECT_EQ(d->PageSize, v.schemas->VolumePageSize());
    // Nothing is left to write: the second phase finds every row.
    ASSERT_EQ(again.InitializePhase2(ctx, firstOnDisk.get(), secondOnDisk.get(), TierMediaAny),
              api::kOk);
    EXPECT_EQ(again.Flags(), 0u);
    ctx->Release();
}

// With writes suppressed the create phase makes the pair but writes no
// rows; registrations stay in memory.
TEST(Refs3SchemaPair, SuppressedWritesLeaveTheRowsUnwritten) {
    SchemaVolume v(4096);
    ASSERT_TRUE(v.ok());
    CmsTrCtx* ctx = v.ctx();
    RootReference first, second;
    ASSERT_EQ(v.schemas->InitializePhase1(ctx), api::kOk);
    ASSERT_EQ(v.schemas->InitializePhase2(ctx, false, first.get(), second.get(), TierMediaAny),
              api::kOk);
    v.vol.fs->SetStateFlags(kRefs3StateWritesSuppressed);
    ASSERT_EQ(v.schemas->InitializePhase2(ctx, first.get(), second.get(), TierMediaAny), api::kOk);
    const SmsSchemaAndProperty extra = Refs3BuiltInSchema(1, 1, 0, 0, 0, 0, 2, 8, 0);
    ASSERT_EQ(v.schemas->RegisterSchema(ctx, 0x998, &extra), api::kOk);
    EXPECT_EQ(v.schemas->Table()->IsEmpty(ctx), api::kOk);
    v.vol.fs->ClearStateFlags(kRefs3StateWritesSuppressed);
    ctx->Release();
}

// A failed page allocation aborts: the create phase answers the
// allocator's status and keeps its mark for another attempt.
TEST(Refs3SchemaPair, DiskFullWhileCreating) {
    SchemaVolume v(4096);
    ASSERT_TRUE(v.ok());
    CmsTrCtx* ctx = v.ctx();
    RootReference first, second;
    ASSERT_EQ(v.schemas->InitializePhase1(ctx), api::kOk);
    ASSERT_EQ(v.schemas->InitializePhase2(ctx, false, first.get(), second.get(), TierMediaAny),
              api::kOk);
    v.vol.allocator->refuseAfter = 1;
    EXPECT_EQ(v.schemas->InitializePhase2(ctx, first.get(), second.get(), TierMediaAny),
              api::kNtDiskFull);
    EXPECT_EQ(v.schemas->Table(), nullptr);
    EXPECT_NE(v.schemas->Flags() & CmsSchemaTable::kCreatePending, 0u);
    v.vol.allocator->refuseAfter = -1;
    ASSERT_EQ(v.schemas->InitializePhase2(ctx, first.get(), second.get(), TierMediaAny), api::kOk);
    ctx->Release();
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, SchemaPair, ::testing::Values(4096u, 65536u));

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// Each allocation of the create phase refused in turn: the answer is out
// of memory, nothing stays held, and a later attempt makes the pair.
TEST(Refs3SchemaPair, OutOfMemoryWhileCreating) {
    bool made = false;
    for (int64_t allow = 0; allow < 2000 && !made; ++allow) {
        SchemaVolume v(4096);
        ASSERT_TRUE(v.ok());
        CmsTrCtx* ctx = v.ctx();
        RootReference first, second;
        ASSERT_EQ(v.schemas->InitializePhase1(ctx), api::kOk);
        ASSERT_EQ(v.schemas->InitializePhase2(ctx, false, first.get(), second.get(), TierMediaAny),
                  api::kOk);
        v.vol.memory.allow = allow;
        const Result st = v.schemas->InitializePhase2(ctx, first.get(), second.get(), TierMediaAny);
        v.vol.memory.allow = -1;
        if (st == api::kOk) {
            made = true;
            EXPECT_EQ(v.schemas->Flags(), 0u);
        } else {
            EXPECT_NE(v.schemas->Flags() & CmsSchemaTable::kInMemoryOnly, 0u) << allow;
            ctx->Abort();
        }
        ctx->Release();
    }
    EXPECT_TRUE(made);
}

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// A volume made with Start and started again: the schema pair, the object
// table and the trash come back from the device through the checkpoint
// record, both schema copies holding every registered schema.
class SchemaStarted : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SchemaStarted, TablesComeBackFromTheDevice) {
    refs3_test::StartedOptions o;
    o.clusterSize = GetParam();
    refs3_test::StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    const uint32_t registered = v.fs->GetSchemaTable()->Count();
    ASSERT_GE(registered, kRefs3CoreSchemaCount);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    for (bool readOnly : {true, false}) {
        ASSERT_EQ(v.Mount(readOnly), api::kOk) << v.services.Lines();
        CmsSchemaTable* schemas = v.fs->GetSchemaTable();
        ASSERT_NE(schemas, nullptr);
        EXPECT_EQ(schemas->Count(), registered);
        ASSERT_NE(schemas->Table(), nullptr);
        CmsTrCtx* ctx = v.ctx;
        for (CmsBPlusTable* copy :
             {schemas->Table()->FirstCopy(), schemas->Table()->SecondCopy()}) {
            std::vector<refs3_test::RowBytes> rows;
            ASSERT_EQ(refs3_test::ScanRows(ctx, copy, std::vector<uint8_t>(4, 0), kRefs3EnumForward,
                                           &rows),
                      api::kOk);
            for (const refs3_test::RowBytes& r : rows) {
                uint32_t id;
                std::memcpy(&id, r.key.data(), 4);
                EXPECT_NE(schemas->Find(id), nullptr) << std::hex << id;
            }
            EXPECT_EQ(rows.size(), registered);
        }
        ASSERT_NE(v.fs->GetObjectTable(), nullptr);
        EXPECT_NE(v.fs->GetObjectTable()->Table(), nullptr);
        // The trash came back too: loaded (and closed for new entries) on
        // a writable mount, only ready on a read-only one.
        ASSERT_NE(v.fs->GetTrash(), nullptr);
        EXPECT_TRUE(v.fs->GetTrash()->IsReady());
        EXPECT_EQ(v.fs->GetTrash()->IsClosed(), !readOnly);
        EXPECT_EQ(v.fs->GetTrash()->EntryCount(), 0u);
        ctx->Release();
        ASSERT_EQ(v.Shutdown(), api::kOk);
    }
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, SchemaStarted, ::testing::Values(4096u, 65536u));

}  // namespace
}  // namespace VOZD
