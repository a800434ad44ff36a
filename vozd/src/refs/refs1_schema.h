// The schemas of a ReFS 1.x volume: the record that fixes a table's key
// type, root and page sizes, largest row and flags, and the schema table
// that holds every schema in memory (sorted by id, consulted by every table
// lookup) and on disk (a B+ table of object id {0, 1}, schema 0xE060, whose
// rows map the 4-byte id to the whole record).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

struct LcnWithChecksum1;

// PropertyFlags.
inline constexpr uint32_t kRefs1SchemaMetaKeys = 0x1;         // keys carry an 8-byte prefix
inline constexpr uint32_t kRefs1SchemaKeepPrefix = 0x2;       // descent keeps director prefixes
inline constexpr uint32_t kRefs1SchemaRangeTable = 0x4;       // key type Range, flag 2 added
inline constexpr uint32_t kRefs1SchemaSharedAllocator = 0x8;  // uses the base table's allocator

// Stand-ins a record may carry, rewritten at registration.
inline constexpr uint32_t kRefs1SchemaPageSize = 0x4000;
inline constexpr uint32_t kRefs1SchemaPageSizeDefault = 2;
inline constexpr uint32_t kRefs1SchemaMaxRowDefault = 8;  // a quarter of the page
inline constexpr uint32_t kRefs1SchemaNoRowLimit = 0xFFFFFFFF;

// Schema ids of the volume's own tables.
inline constexpr uint32_t kRefs1SchemaSchemaTable = 0xE060;
inline constexpr uint32_t kRefs1SchemaUlonglong = 0x4;
inline constexpr uint32_t kRefs1SchemaVolumeAllocator = 0xE010;
inline constexpr uint32_t kRefs1SchemaTableAllocator = 0x6;
inline constexpr uint32_t kRefs1SchemaObjectTable = 0xE030;
inline constexpr uint32_t kRefs1SchemaParentChild = 0xE040;
inline constexpr uint32_t kRefs1SchemaRangeE050 = 0xE050;
inline constexpr uint32_t kRefs1SchemaRangeE070 = 0xE070;
inline constexpr uint32_t kRefs1SchemaDirectory = 0x130;
inline constexpr uint32_t kRefs1SchemaEmbeddedChild = 0x110;
inline constexpr uint32_t kRefs1SchemaStreamExtents = 0x120;
inline constexpr uint32_t kRefs1SchemaSecurity = 0x140;
inline constexpr uint32_t kRefs1SchemaVolumeInfo = 0x150;

// Rows of the schema table are inserted with this split percent; its
// lookups pin quietly (a missing row is the expected answer).
inline constexpr uint32_t kRefs1SchemaSplitPercent = 98;
inline constexpr uint32_t kRefs1SchemaPinQuiet = 0x8000;

// Object number of the on-disk schema table.
inline constexpr uint64_t kRefs1SchemaTableObject = 1;

// The property definition (56 bytes, little-endian). The table object keeps
// a pointer to it; its key rule is chosen from KeyType.
struct SmsPropertyDef1 {
    uint32_t DefinitionLength;  // 56
    uint32_t KeyType;           // MS_KEY_TYPES
    uint16_t RootId;            // the table's root inside a shared root page
    uint16_t Reserved10;
    uint32_t RootCheckId;  // the schema id, checked against the root record
    uint32_t SchemaId;     // the schema id, checked against the root record
    uint32_t Spare1;
    uint32_t RootSize;  // bytes of the root node; 0 = rest of the root page; multiple of 8
    uint32_t RootDataSize;
    uint32_t AllocatorParameter;
    uint32_t PageSize;    // 0x4000
    uint32_t MaxRowSize;  // largest physical row; 0xFFFFFFFF no limit
    uint32_t PropertyFlags;
    uint32_t Spare2;
    uint16_t Spare3;
    uint16_t Reserved54;
};
static_assert(sizeof(SmsPropertyDef1) == 56);
static_assert(offsetof(SmsPropertyDef1, KeyType) == 4);
static_assert(offsetof(SmsPropertyDef1, RootId) == 8);
static_assert(offsetof(SmsPropertyDef1, RootCheckId) == 12);
static_assert(offsetof(SmsPropertyDef1, SchemaId) == 16);
static_assert(offsetof(SmsPropertyDef1, Spare1) == 20);
static_assert(offsetof(SmsPropertyDef1, RootSize) == 24);
static_assert(offsetof(SmsPropertyDef1, RootDataSize) == 28);
static_assert(offsetof(SmsPropertyDef1, AllocatorParameter) == 32);
static_assert(offsetof(SmsPropertyDef1, PageSize) == 36);
static_assert(offsetof(SmsPropertyDef1, MaxRowSize) == 40);
static_assert(offsetof(SmsPropertyDef1, PropertyFlags) == 44);
static_assert(offsetof(SmsPropertyDef1, Spare2) == 48);
static_assert(offsetof(SmsPropertyDef1, Spare3) == 52);

// The schema record: the value of a row of the on-disk schema table.
struct SmsSchemaAndProperty1 {
    uint32_t RecordLength;      // 80 for every built-in schema
    uint32_t DefinitionOffset;  // 24
    uint8_t Reserved8[16];
    SmsPropertyDef1 Definition;

    static constexpr uint32_t kBuiltInLength = 80;
    static constexpr uint32_t kDefinitionOffset = 24;
};
static_assert(sizeof(SmsSchemaAndProperty1) == 80);
static_assert(offsetof(SmsSchemaAndProperty1, DefinitionOffset) == 4);
static_assert(offsetof(SmsSchemaAndProperty1, Definition) == 24);

// One entry of the in-memory array: the id and the table's own copy.
struct SmsSchemaAndId1 {
    uint32_t SchemaId;
    SmsSchemaAndProperty1* Schema;
};

// A built-in schema as handed to registration (before the rewrites).
SmsSchemaAndProperty1 Refs1BuiltInSchema(uint32_t keyType, uint16_t rootId, uint32_t spare1,
                                         uint32_t rootSize, uint32_t rootDataSize,
                                         uint32_t allocatorParameter, uint32_t pageSize,
                                         uint32_t maxRowSize, uint32_t propertyFlags);

// The core schemas (registered by phase 1) and the volume table schemas
// (InitializeRefsSchemas), each in registration order.
struct Refs1SchemaEntry {
    uint32_t SchemaId;
    SmsSchemaAndProperty1 Record;
};
inline constexpr uint32_t kRefs1CoreSchemaCount = 8;
inline constexpr uint32_t kRefs1VolumeSchemaCount = 5;
const Refs1SchemaEntry* Refs1CoreSchemas();
const Refs1SchemaEntry* Refs1VolumeSchemas();

// Checks a record read from disk before it is used as a schema: its length
// within the row, the definition within the record and at least 56 bytes.
// 0 or kNtFileCorrupt.
Result Refs1CheckSchemaRecord(const void* record, uint32_t length);

class CmsSchemaTable1 {
public:
    // Flags.
    static constexpr uint32_t kInMemoryOnly = 0x1;   // registrations are not written yet
    static constexpr uint32_t kCreatePending = 0x2;  // the on-disk table is still to be made

    // The volume is needed for the on-disk table (allocation, production,
    // suppressed writes); null keeps the table in memory only.
    CmsSchemaTable1(api::IBaseMemoryManager* mm, CFileSystemRefs1* volume);
    ~CmsSchemaTable1();
    CmsSchemaTable1(const CmsSchemaTable1&) = delete;
    CmsSchemaTable1& operator=(const CmsSchemaTable1&) = delete;

    // Registers the core schemas in memory; when opening, opens the on-disk
    // table and registers every schema found in it.
    Result InitializePhase1(CmsTrCtx1* ctx, bool open, LcnWithChecksum1* root);
    // Opens (open true) or creates the on-disk table.
    Result InitializeIdSchemaTable(CmsTrCtx1* ctx, bool open, LcnWithChecksum1* root);
    // Creates the on-disk table when phase 1 left it, and writes the rows it
    // lacks.
    Result InitializePhase2(CmsTrCtx1* ctx, LcnWithChecksum1* root);
    // Adds one schema: kNtObjectNameCollision when the id has one,
    // kNtInvalidParameter for a record that fails the checks, kErrNoMemory.
    Result RegisterSchema(CmsTrCtx1* ctx, uint32_t schemaId, const SmsSchemaAndProperty1* record);
    // Writes one array entry's row (a row already there counts as success).
    Result InsertSchema(CmsTrCtx1* ctx, const SmsSchemaAndId1* entry);
    // Registers the five volume table schemas; ids already there are fine.
    Result InitializeRefsSchemas(CmsTrCtx1* ctx);

    // The first entry with the id, null when none.
    const SmsSchemaAndProperty1* Find(uint32_t schemaId) const;
    const SmsPropertyDef1* FindDefinition(uint32_t schemaId) const;

    uint32_t Count() const { return m_count; }
    const SmsSchemaAndId1* Entries() const { return m_entries; }
    uint32_t Flags() const { return m_flags; }
    CmsTable1* Table() const { return m_table; }
    // Stops the on-disk table's caching and drops it (volume shutdown).
    void ReleaseTable(CmsTrCtx1* ctx);

private:
    Result WriteRow(CmsTrCtx1* ctx, uint32_t schemaId, const SmsSchemaAndProperty1* record);
    // Registers, in memory, every row of the on-disk table the array lacks.
    Result ReadRows(CmsTrCtx1* ctx);
    int32_t IndexOf(uint32_t schemaId) const;

    api::IBaseMemoryManager* m_pMM;
    CFileSystemRefs1* m_volume;
    CmsTable1* m_table = nullptr;
    SmsSchemaAndId1* m_entries = nullptr;
    uint16_t m_count = 0;
    uint16_t m_capacity = 0;
    uint32_t m_flags = 0;
};

}  // namespace VOZD
