// The schema table in memory: the built-in schemas as registration leaves
// them, the checks a record must pass, the sorted array and its growth, a
// refusing memory manager, and the check of records read from disk.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace VOZD {
namespace {

using refs1_test::EngineServices;

static_assert(sizeof(SmsPropertyDef1) == 56);
static_assert(offsetof(SmsPropertyDef1, RootSize) == 24);
static_assert(offsetof(SmsPropertyDef1, PageSize) == 36);
static_assert(offsetof(SmsPropertyDef1, PropertyFlags) == 44);
static_assert(offsetof(SmsPropertyDef1, Spare3) == 52);
// The 24 bytes ahead of the definition and its 56 bytes make up the 80 of a whole record.
static_assert(sizeof(SmsSchemaAndProperty1) == 80);
static_assert(offsetof(SmsSchemaAndProperty1, Definition) == 24);

// Forwards to a real manager and refuses every allocation after `allowed`.
class RefusingMemory : public api::IBaseMemoryManager {
public:
    // The inner manager is borrowed and must outlive this object.
    RefusingMemory(api::IBaseMemoryManager* inner, int allowed)
        : m_inner(inner), m_allowed(allowed) {}
    void* Memset(void* d, int v, size_t n) override { return m_inner->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return m_inner->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return m_inner->Memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return m_inner->Memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        // The count drops with each request, refused ones included. With 1 allowed, the first
        // request passes and the second gets null. Free is not counted, so cleanup works while
        // memory is refused.
        if (m_allowed-- <= 0) {
            return nullptr;
        }
        return m_inner->Malloc(size, flags);
    }
    void Free(void* block) override { m_inner->Free(block); }
    // Goes through the counting overload, so both forms draw on the same allowance.
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    // The inner manager belongs to the services, so there is nothing to tear down here.
    void Destroy() override {}

    // Sets a new allowance in the middle of a test, replacing whatever was left of the old one.
    void Allow(int allowed) { m_allowed = allowed; }

private:
    api::IBaseMemoryManager* m_inner;
    int m_allowed;
};

// A schema table after phase 1 of a new volume: registrations stay in
// memory, so no transaction or volume is needed.
struct SchemaFixture {
    // Declared before the table, which takes its memory manager from here and is destroyed first.
    EngineServices services;
    CmsSchemaTable1 schemas{services.mm, nullptr};

    // A non-fatal check, because fatal assertions return from the function and cannot be used in a
    // constructor.
    SchemaFixture() { EXPECT_EQ(schemas.InitializePhase1(nullptr, false, nullptr), api::kOk); }

    // Lists the ids in array order without sorting them, so comparing the result also checks the
    // order.
    std::vector<uint32_t> Ids() const {
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < schemas.Count(); ++i) {
            ids.push_back(schemas.Entries()[i].SchemaId);
        }
        return ids;
    }
};

TEST(UpdateSchema, CoreSchemasAsRegistrationLeavesThem) {
    SchemaFixture f;
    EXPECT_EQ(f.schemas.Flags(), CmsSchemaTable1::kInMemoryOnly | CmsSchemaTable1::kCreatePending);
    // The eight schemas stand in ascending order of id, whatever order they were registered in.
    EXPECT_EQ(f.Ids(),
              (std::vector<uint32_t>{0x4, 0x6, 0xE010, 0xE030, 0xE040, 0xE050, 0xE060, 0xE070}));
    struct Expect {
        uint32_t id, keyType, rootId, spare1, rootSize, rootDataSize, allocator, maxRow, flags;
    };
    // The rows are looked up by id, so their order here does not matter. Schema 0x6 shows that the
    // root id is a field of its own: it is 0xE020 there, while SchemaId and RootCheckId both
    // follow the schema's id.
    const Expect table[] = {
        {0xE060, 2, 0, 0, 0x3660, 0xC8, 0, 0x1000, 0},
        {0x4, 1, 0, 0xFFFFFFFF, 0, 0, 0, 0xFFFFFFFF, 0},
        {0xE010, 3, 0xE010, 0xFFFFFFFF, 0, 0x10, 0, 0x1000, 0x30},
        {0x6, 3, 0xE020, 0xFFFFFFFF, 0, 0x10, 0, 0x1000, 0x30},
        {0xE030, 6, 0, 0xFFFFFFFF, 0x3660, 0xC8, 0, 0x1000, 0},
        {0xE040, 8, 0, 0, 0x3660, 0xC8, 0, 0x1000, 0},
        // A range table: key type Range, flag 2 added, Spare1 zeroed.
        {0xE050, 3, 0, 0, 0x100, 0x48, 0x100, 0x1000, 0x6},
        {0xE070, 3, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.id);
        const SmsSchemaAndProperty1* record = f.schemas.Find(e.id);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->RecordLength, 80u);
        EXPECT_EQ(record->DefinitionOffset, 24u);
        const SmsPropertyDef1* def = f.schemas.FindDefinition(e.id);
        // The definition is a pointer into the found record, not a copy of it.
        ASSERT_EQ(def, &record->Definition);
        EXPECT_EQ(def->DefinitionLength, 56u);
        EXPECT_EQ(def->KeyType, e.keyType);
        EXPECT_EQ(def->RootId, e.rootId);
        EXPECT_EQ(def->Spare1, e.spare1);
        EXPECT_EQ(def->RootSize, e.rootSize);
        EXPECT_EQ(def->RootDataSize, e.rootDataSize);
        EXPECT_EQ(def->AllocatorParameter, e.allocator);
        EXPECT_EQ(def->PageSize, 0x4000u);
        EXPECT_EQ(def->MaxRowSize, e.maxRow);
        EXPECT_EQ(def->PropertyFlags, e.flags);
        EXPECT_EQ(def->SchemaId, e.id);
        EXPECT_EQ(def->RootCheckId, e.id);
        EXPECT_EQ(def->Spare2, 1u);
        EXPECT_EQ(def->Spare3, 75u);
    }
    EXPECT_EQ(f.schemas.Find(0x130), nullptr);
}

TEST(UpdateSchema, VolumeSchemasRegisterOnceAndAgainWithoutFailing) {
    SchemaFixture f;
    ASSERT_EQ(f.schemas.InitializeRefsSchemas(nullptr), api::kOk);
    // The second call meets ids that are already there and still succeeds, unlike a direct second
    // registration of one id, and it adds nothing: 8 core schemas and 5 more make 13.
    ASSERT_EQ(f.schemas.InitializeRefsSchemas(nullptr), api::kOk);
    EXPECT_EQ(f.schemas.Count(), 13u);
    // The stream extent schema has the range flag: its key type stays 3 and
    // flag 2 joins 0xC.
    const SmsPropertyDef1* extents = f.schemas.FindDefinition(0x120);
    ASSERT_NE(extents, nullptr);
    EXPECT_EQ(extents->KeyType, 3u);
    EXPECT_EQ(extents->PropertyFlags, 0xEu);
    const SmsPropertyDef1* info = f.schemas.FindDefinition(0x150);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->RootSize, 0x3668u);
    EXPECT_EQ(info->AllocatorParameter, 0x200u);
    EXPECT_EQ(info->MaxRowSize, 0x1000u);
}

TEST(UpdateSchema, RecordChecks) {
    struct Case {
        const char* what;
        uint32_t rootSize, pageSize, allocator, flags;
        Result expected;
        uint32_t keyType;  // after registration, when accepted
    };
    // Flag 4 marks a range table, which needs an allocator of its own or flag 8 to share its
    // base's. An accepted range record comes out with key type 3, the others keep 1. The value 2
    // for the page size is accepted and stored as 0x4000.
    const Case cases[] = {
        {"page size 0x1000", 0, 0x1000, 0, 0, api::kNtInvalidParameter, 0},
        {"page size 2 stands for 0x4000", 0, 2, 0, 0, api::kOk, 1},
        {"root size not a multiple of 8", 0x104, 0x4000, 0, 0, api::kNtInvalidParameter, 0},
        {"range table without allocator", 0, 0x4000, 0, 4, api::kNtInvalidParameter, 0},
        {"range table sharing its base's allocator", 0, 0x4000, 0, 4 | 8, api::kOk, 3},
        {"range table with its own allocator", 0, 0x4000, 0x10, 4, api::kOk, 3},
    };
    uint32_t id = 0x1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh table for each case, so an accepted record cannot influence the count or the
        // outcome of the next one.
        SchemaFixture f;
        SmsSchemaAndProperty1 record =
            Refs1BuiltInSchema(1, 1, 0, c.rootSize, 0, c.allocator, c.pageSize, 8, c.flags);
        uint32_t before = f.schemas.Count();
        EXPECT_EQ(f.schemas.RegisterSchema(nullptr, ++id, &record), c.expected);
        if (c.expected != api::kOk) {
            // A refused record must leave no trace: neither a larger count nor an entry under its
            // id.
            EXPECT_EQ(f.schemas.Count(), before);
            EXPECT_EQ(f.schemas.Find(id), nullptr);
            continue;
        }
        const SmsPropertyDef1* def = f.schemas.FindDefinition(id);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->PageSize, 0x4000u);
        EXPECT_EQ(def->KeyType, c.keyType);
    }
}

TEST(UpdateSchema, SecondRegistrationOfAnIdFails) {
    SchemaFixture f;
    SmsSchemaAndProperty1 record = Refs1BuiltInSchema(1, 1, 0, 0, 0, 0, 0x4000, 0x1000, 0);
    EXPECT_EQ(f.schemas.RegisterSchema(nullptr, 0x130, &record), api::kOk);
    EXPECT_EQ(f.schemas.RegisterSchema(nullptr, 0x130, &record), api::kNtObjectNameCollision);
    // An id taken by a built-in schema is refused like one registered here. Just the first call
    // added an entry, so the count goes from 8 to 9.
    EXPECT_EQ(f.schemas.RegisterSchema(nullptr, 0xE060, &record), api::kNtObjectNameCollision);
    EXPECT_EQ(f.schemas.Count(), 9u);
}

TEST(UpdateSchema, ArrayStaysSortedWhileItGrows) {
    SchemaFixture f;
    SmsSchemaAndProperty1 record = Refs1BuiltInSchema(1, 1, 0, 0, 0, 0, 0x4000, 0x1000, 0);
    // Given out of order on purpose, so that the table has to insert between existing entries and
    // not just append.
    for (uint32_t id : {0x150u, 0x110u, 0x130u}) {
        ASSERT_EQ(f.schemas.RegisterSchema(nullptr, id, &record), api::kOk);
    }
    std::vector<uint32_t> ids = f.Ids();
    // The new ids fall behind 0x4 and 0x6 and ahead of 0xE010, which puts them in places 2 to 4.
    EXPECT_EQ(std::vector<uint32_t>(ids.begin() + 2, ids.begin() + 5),
              (std::vector<uint32_t>{0x110, 0x130, 0x150}));

    // The fixed seed gives the same ids on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::set<uint32_t> model(ids.begin(), ids.end());
    while (model.size() < 70) {
        uint32_t id = random() % 0x10000;
        Result status = f.schemas.RegisterSchema(nullptr, id, &record);
        // The random ids may repeat. The model is asked before the id is added to it, so it still
        // tells whether the table has seen the id.
        EXPECT_EQ(status, model.count(id) != 0 ? api::kNtObjectNameCollision : api::kOk);
        model.insert(id);
    }
    // The set iterates in ascending order, so equality proves the order as well as the content
    // after the growth.
    EXPECT_EQ(f.Ids(), std::vector<uint32_t>(model.begin(), model.end()));
    for (uint32_t id : model) {
        ASSERT_NE(f.schemas.FindDefinition(id), nullptr);
        // Looks up each id again, because growing moves the entries and a lookup must find the
        // right one in the new array.
        EXPECT_EQ(f.schemas.FindDefinition(id)->SchemaId, id);
    }
}

TEST(UpdateSchema, NoMemoryLeavesTheArrayAsItWas) {
    EngineServices services;
    // An allowance this large refuses nothing during the setup; the failures are switched on
    // later.
    RefusingMemory memory(services.mm, 1 << 30);
    {
        CmsSchemaTable1 schemas(&memory, nullptr);
        ASSERT_EQ(schemas.InitializePhase1(nullptr, false, nullptr), api::kOk);
        SmsSchemaAndProperty1 record = Refs1BuiltInSchema(1, 1, 0, 0, 0, 0, 0x4000, 0x1000, 0);
        // Fill up to the capacity so that the next one needs a larger array.
        uint32_t id = 0x2000;
        // Starting from 8 entries, this registers three more and stops at 11.
        while (schemas.Count() + 1 < 12) {
            ASSERT_EQ(schemas.RegisterSchema(nullptr, ++id, &record), api::kOk);
        }
        // With 0 the first allocation is refused, with 1 the second, which means that the growing
        // registration needs at least two. When the second fails, the first block has to be given
        // back.
        for (int allowed : {0, 1}) {
            SCOPED_TRACE(allowed);
            uint32_t before = schemas.Count();
            memory.Allow(allowed);
            // The id 0x100 belongs near the front of the array, so a registration that moved
            // entries before it had its memory would leave damage behind.
            EXPECT_EQ(schemas.RegisterSchema(nullptr, 0x100, &record), api::kErrNoMemory);
            EXPECT_EQ(schemas.Count(), before);
            EXPECT_EQ(schemas.Find(0x100), nullptr);
        }
        memory.Allow(1 << 30);
        // The same id now goes through, which shows that the failed attempts left nothing that
        // counts as a collision.
        EXPECT_EQ(schemas.RegisterSchema(nullptr, 0x100, &record), api::kOk);
        EXPECT_NE(schemas.Find(0x100), nullptr);
    }
    // The fixture's manager checks that nothing was left allocated.
}

TEST(UpdateSchema, RecordsFromDiskAreChecked) {
    SmsSchemaAndProperty1 good = Refs1BuiltInSchema(1, 1, 0, 0, 0, 0, 0x4000, 0x1000, 0);
    struct Case {
        const char* what;
        uint32_t recordLength, definitionOffset, definitionLength, rowLength;
        Result expected;
    };
    // The sound record ends at 24 + 56 = 80, and each later case changes one number. Offset 32 or
    // length 64 would end at 88. Offset 0xFFFFFFF8 plus 56 wraps to 48 in 32 bits, so a narrow sum
    // would seem to fit. A row of 4 bytes cannot even hold the two head fields.
    const Case cases[] = {
        {"built-in record", 80, 24, 56, 80, api::kOk},
        {"row shorter than the record", 80, 24, 56, 79, api::kNtFileCorrupt},
        {"definition past the record", 80, 32, 56, 80, api::kNtFileCorrupt},
        {"definition inside the head", 80, 0, 56, 80, api::kNtFileCorrupt},
        {"definition length short", 80, 24, 48, 80, api::kNtFileCorrupt},
        {"definition length past the record", 80, 24, 64, 80, api::kNtFileCorrupt},
        {"definition offset far out", 80, 0xFFFFFFF8, 56, 80, api::kNtFileCorrupt},
        {"row of 4 bytes", 80, 24, 56, 4, api::kNtFileCorrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Larger than the record, so the definitions that end at 88 still lie inside the array,
        // and aligned to 8 like a record in memory.
        alignas(8) uint8_t bytes[96] = {};
        std::memcpy(bytes, &good, sizeof(good));
        std::memcpy(bytes, &c.recordLength, 4);
        std::memcpy(bytes + 4, &c.definitionOffset, 4);
        // Written at the usual place 24 even when the offset field says otherwise, so that each
        // case varies one field.
        std::memcpy(bytes + 24, &c.definitionLength, 4);
        EXPECT_EQ(Refs1CheckSchemaRecord(bytes, c.rowLength), c.expected);
    }
    // A missing record is reported as corrupt even though the length given with it is right.
    EXPECT_EQ(Refs1CheckSchemaRecord(nullptr, 80), api::kNtFileCorrupt);
}

}  // namespace
}  // namespace VOZD
