// The schema table: the key rules and properties of every table kind.
//
// Every table is produced from a schema record. The records live in memory
// in an array sorted by schema id and, on disk, in the schema table: a
// failover pair of B+ tables (schema 0xE060) whose rows map the 4-byte id
// to the whole record. Page sizes follow the volume: a record's PageSize 2
// stands for the volume's page size P (the larger of the cluster size and
// the metadata page size) and its MaxRowSize 8 for a quarter of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_table.h"

namespace VOZD {

// The schema record: the value of a row of the schema table. Built-in
// records are 80 bytes, the property definition at 24.
struct SmsSchemaAndProperty {
    uint32_t RecordLength;
    uint32_t DefinitionOffset;
    uint8_t Reserved8[16];
    SmsPropertyDef Definition;

    static constexpr uint32_t kBuiltInLength = 80;
    static constexpr uint32_t kDefinitionOffset = 24;
    static constexpr uint32_t kDefinitionLength = 56;
};
static_assert(sizeof(SmsSchemaAndProperty) == 80);
static_assert(offsetof(SmsSchemaAndProperty, DefinitionOffset) == 4);
static_assert(offsetof(SmsSchemaAndProperty, Definition) == 24);

// One entry of the in-memory array: the id and the table's own copy of the
// record (RecordLength bytes rounded up to 8).
struct SmsSchemaAndId {
    uint32_t SchemaId;
    SmsSchemaAndProperty* Schema;
};

// Stand-ins a record may carry, rewritten at registration.
inline constexpr uint32_t kRefs3SchemaPageSizeDefault = 2;  // the volume's page size
inline constexpr uint32_t kRefs3SchemaMaxRowDefault = 8;    // a quarter of the page
inline constexpr uint32_t kRefs3SchemaNoLimit = 0xFFFFFFFF;
// PropertyFlags 0x4 marks a range table: its key type becomes SRange.
inline constexpr uint32_t kRefs3SchemaRangeTable = 0x4;

// Schema ids of the engine's own tables.
inline constexpr uint32_t kRefs3SchemaSchemaTable = 0xE060;
inline constexpr uint32_t kRefs3SchemaUlonglong = 0x4;
inline constexpr uint32_t kRefs3SchemaVolumeAllocator = 0xE010;
inline constexpr uint32_t kRefs3SchemaTableAllocator = 0x6;
inline constexpr uint32_t kRefs3SchemaRefcount = 0xE0B0;
inline constexpr uint32_t kRefs3SchemaContainer = 0xE0C0;
inline constexpr uint32_t kRefs3SchemaContainerIndex = 0xE100;
inline constexpr uint32_t kRefs3SchemaObjectTable = 0xE030;
inline constexpr uint32_t kRefs3SchemaParentChild = 0xE040;
inline constexpr uint32_t kRefs3SchemaTrash = 0xE0D0;
// Volume table schemas.
inline constexpr uint32_t kRefs3SchemaDirectory = 0x130;
inline constexpr uint32_t kRefs3SchemaEmbeddedChild = 0x110;
inline constexpr uint32_t kRefs3SchemaStreamExtents = 0x120;
inline constexpr uint32_t kRefs3SchemaSecurity = 0x140;
inline constexpr uint32_t kRefs3SchemaVolumeInfo = 0x150;

// Object numbers (identifier High) of the schema table's two copies.
inline constexpr uint64_t kRefs3SchemaTableFirstObject = 1;
inline constexpr uint64_t kRefs3SchemaTableSecondObject = 0xE;

// Table flags every table of the schema and object tables carries.
inline constexpr uint32_t kRefs3SystemTableFlags = 0x1040000;

// A built-in schema before the registration rewrites, and the two sets in
// registration order. The core set (17) depends on the cluster size C and
// the metadata page size M; the volume set on M and the volume's minor
// version (7 schemas below 3.3, 10 from 3.3 on).
struct Refs3SchemaEntry {
    uint32_t SchemaId;
    SmsSchemaAndProperty Record;
};
inline constexpr uint32_t kRefs3CoreSchemaCount = 17;
inline constexpr uint32_t kRefs3VolumeSchemaCount = 10;
SmsSchemaAndProperty Refs3BuiltInSchema(uint32_t keyType, uint16_t rootId, uint32_t spare1,
                                        uint32_t rootSize, uint32_t rootDataSize,
                                        uint32_t allocatorParameter, uint32_t pageSize,
                                        uint32_t maxRowSize, uint32_t propertyFlags);
void Refs3CoreSchemas(uint32_t clusterSize, uint32_t metadataPageSize,
                      Refs3SchemaEntry out[kRefs3CoreSchemaCount]);
// Answers how many of `out` were filled.
uint32_t Refs3VolumeSchemas(uint32_t metadataPageSize, uint8_t minorVersion,
                            Refs3SchemaEntry out[kRefs3VolumeSchemaCount]);

// Checks a record read from disk before it is used: its length within the
// row (at least the definition's end), the definition offset and a
// definition length of at least 56. 0 or kNtFileCorrupt.
Result Refs3CheckSchemaRecord(const void* record, uint32_t length);

// The property definition a record holds (at its definition offset).
const SmsPropertyDef* Refs3PropertyOf(const SmsSchemaAndProperty* record);

// Whether a root reference read from disk can name a root: a first
// cluster, a blob header whose entries start behind it and end within the
// room a table object keeps for them. kNtFileCorrupt otherwise.
Result Refs3CheckRootReference(const LcnWithChecksum* reference);

// One metadata page from the volume's medium allocator laid into the
// reference's tuple (the reference zeroed first): a new root of the schema
// and object tables. kNtDiskFull when fewer clusters come back.
Result Refs3AllocateRootPage(CmsTrCtx* ctx, CFileSystemRefs* volume, LcnWithChecksum* root,
                             TIER_MEDIA_TYPE media);

// A table of `schema` with the system tables' flags, over the reference
// (open, checked first) or over a new root page the reference receives.
Result Refs3ProduceSystemTable(CmsTrCtx* ctx, CFileSystemRefs* volume,
                               const SmsSchemaAndProperty* schema, bool open, LcnWithChecksum* root,
                               TIER_MEDIA_TYPE media, CmsBPlusTable** out);

// The failover pair of two such tables, its copies named `firstId` and
// `secondId`, caching initialised; nothing is left behind on a failure.
Result Refs3MakeSystemPair(CmsTrCtx* ctx, api::IBaseMemoryManager* mm, CFileSystemRefs* volume,
                           const SmsSchemaAndProperty* schema, bool open, LcnWithChecksum* first,
                           LcnWithChecksum* second, const SmsBigIdentifier& firstId,
                           const SmsBigIdentifier& secondId, TIER_MEDIA_TYPE media,
                           CmsFailoverBPlusTable** out);

class CmsSchemaTable {
public:
    // Flags.
    static constexpr uint32_t kInMemoryOnly = 0x1;   // registrations are not written
    static constexpr uint32_t kCreatePending = 0x2;  // the on-disk pair is still to be made

    // The volume is needed for the on-disk pair (allocation, production,
    // suppressed writes, geometry).
    CmsSchemaTable(api::IBaseMemoryManager* mm, CFileSystemRefs* volume);
    ~CmsSchemaTable();
    CmsSchemaTable(const CmsSchemaTable&) = delete;
    CmsSchemaTable& operator=(const CmsSchemaTable&) = delete;

    // Registers the core schemas in memory (flag 1 set); the first failure.
    Result InitializePhase1(CmsTrCtx* ctx);
    // Opening: opens the pair over the two root references and registers
    // every schema found on disk (commits, or aborts on failure). New
    // volume (open false): marks the pair to be created and answers 0.
    Result InitializePhase2(CmsTrCtx* ctx, bool open, LcnWithChecksum* first,
                            LcnWithChecksum* second, TIER_MEDIA_TYPE media);
    // Creates the pair when marked (the references receive the new roots'
    // tuples) and writes the rows of registered schemas it lacks, each
    // looked up in a transaction of its own.
    Result InitializePhase2(CmsTrCtx* ctx, LcnWithChecksum* first, LcnWithChecksum* second,
                            TIER_MEDIA_TYPE media);
    // Opens (open true) or creates the on-disk pair; commits or aborts.
    Result InitializeIdSchemaTable(CmsTrCtx* ctx, bool open, LcnWithChecksum* first,
                                   LcnWithChecksum* second, TIER_MEDIA_TYPE media);
    // Adds one schema: kNtObjectNameCollision when the id has one,
    // kNtInvalidParameter for a record that fails the checks, kErrNoMemory;
    // the row's insert status when it is written (the array as before).
    Result RegisterSchema(CmsTrCtx* ctx, uint32_t schemaId, const SmsSchemaAndProperty* record);
    // Writes one array entry's row (a row already there counts as success).
    Result InsertSchema(CmsTrCtx* ctx, const SmsSchemaAndId* entry);
    // Registers the volume table schemas by the volume's minor version;
    // reports nothing.
    void InitializeRefsSchemas(CmsTrCtx* ctx);
    // A standard 80-byte record from the arguments, registered.
    Result InitializeSchema(CmsTrCtx* ctx, uint32_t schemaId, uint32_t keyType, uint32_t rootSize,
                            uint32_t pageSize, uint32_t rootDataSize, uint32_t allocatorParameter,
                            uint32_t maxRowSize, uint32_t flags);

    // The record with the id, null when none.
    const SmsSchemaAndProperty* Find(uint32_t schemaId) const;
    const SmsPropertyDef* FindDefinition(uint32_t schemaId) const;

    uint32_t Count() const { return m_count; }
    const SmsSchemaAndId* Entries() const { return m_entries; }
    uint32_t Flags() const { return m_flags; }
    // The volume's page size P and what registration makes of a quarter.
    uint32_t VolumePageSize() const;
    CmsFailoverBPlusTable* Table() const { return m_table; }
    // The minor version InitializeRefsSchemas reads (the boot sector's;
    // mount sets it).
    void SetMinorVersion(uint8_t minor) { m_minorVersion = minor; }
    uint8_t MinorVersion() const { return m_minorVersion; }
    // Stops the pair's caching and drops it (volume shutdown).
    void ReleaseTable();

private:
    Result WriteRow(CmsTrCtx* ctx, const SmsSchemaAndProperty* record, uint32_t schemaId);
    Result ReadRows(CmsTrCtx* ctx);
    int32_t IndexOf(uint32_t schemaId) const;
    Result MakePair(CmsTrCtx* ctx, bool open, LcnWithChecksum* first, LcnWithChecksum* second,
                    TIER_MEDIA_TYPE media);

    api::IBaseMemoryManager* m_pMM;
    CFileSystemRefs* m_volume;
    CmsFailoverBPlusTable* m_table = nullptr;
    SmsSchemaAndId* m_entries = nullptr;
    uint16_t m_count = 0;
    uint16_t m_capacity = 0;
    uint32_t m_flags = 0;
    uint8_t m_minorVersion = 4;
};

}  // namespace VOZD
