// The schema table: the in-memory array every table lookup consults and the
// on-disk B+ table that keeps the records across mounts.
#include "vozd/src/refs/refs1_schema.h"

#include <cstring>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

// Keeps the schemas that describe every table's layout, in an array sorted by id that Find
// searches, and mirrors them as rows of an on-disk B+ table. Built-in lists and rows read from
// disk both enter through RegisterSchema, which checks a record, copies it, rewrites its default
// values and, once kInMemoryOnly is clear, also writes the row. Phase 1 has to come first, because
// the on-disk table is itself opened or created from a schema found in the array. Phase 2 then
// creates that table if needed, writes the rows it lacks and clears the flag.
SmsSchemaAndProperty1 Refs1BuiltInSchema(uint32_t keyType, uint16_t rootId, uint32_t spare1,
                                         uint32_t rootSize, uint32_t rootDataSize,
                                         uint32_t allocatorParameter, uint32_t pageSize,
                                         uint32_t maxRowSize, uint32_t propertyFlags) {
    // Zero filling leaves RootCheckId and SchemaId at 0; RegisterSchema sets both from the id in
    // its own copy.
    SmsSchemaAndProperty1 record{};
    record.RecordLength = SmsSchemaAndProperty1::kBuiltInLength;
    record.DefinitionOffset = SmsSchemaAndProperty1::kDefinitionOffset;
    SmsPropertyDef1& def = record.Definition;
    def.DefinitionLength = sizeof(SmsPropertyDef1);
    def.KeyType = keyType;
    def.RootId = rootId;
    def.Spare1 = spare1;
    def.RootSize = rootSize;
    def.RootDataSize = rootDataSize;
    def.AllocatorParameter = allocatorParameter;
    def.PageSize = pageSize;
    def.MaxRowSize = maxRowSize;
    def.PropertyFlags = propertyFlags;
    def.Spare2 = 1;
    def.Spare3 = 75;
    return record;
}

namespace {

// kRange has the value that RegisterSchema forces into KeyType for records flagged as range
// tables.
constexpr uint32_t kUlong = 2, kUlonglong = 1, kRange = 3, kBigId = 6, kParentChild = 8, kPair = 9;
// As a MaxRowSize this equals kRefs1SchemaNoRowLimit, and registration leaves it alone because
// only the value 8 is rewritten there.
constexpr uint32_t kAll = 0xFFFFFFFF;

// Listed in registration order, not by id; RegisterSchema sorts them. Most entries carry default
// values: the first has page size 2 and largest row 8, which become 0x4000 and 0x1000 in the
// registered copy. Entry 0xE050 has flag 4 without flag 8, so it needs its nonzero allocator
// parameter of 0x100 to pass the checks.
const Refs1SchemaEntry kCore[kRefs1CoreSchemaCount] = {
    {kRefs1SchemaSchemaTable, Refs1BuiltInSchema(kUlong, 0, 0, 0x3660, 0xC8, 0, 2, 8, 0)},
    {kRefs1SchemaUlonglong, Refs1BuiltInSchema(kUlonglong, 0, kAll, 0, 0, 0, 2, kAll, 0)},
    {kRefs1SchemaVolumeAllocator, Refs1BuiltInSchema(kRange, 0xE010, kAll, 0, 0x10, 0, 2, 8, 0x30)},
    {kRefs1SchemaTableAllocator, Refs1BuiltInSchema(kRange, 0xE020, kAll, 0, 0x10, 0, 2, 8, 0x30)},
    {kRefs1SchemaObjectTable, Refs1BuiltInSchema(kBigId, 0, kAll, 0x3660, 0xC8, 0, 2, 8, 0)},
    {kRefs1SchemaParentChild, Refs1BuiltInSchema(kParentChild, 0, 0, 0x3660, 0xC8, 0, 2, 8, 0)},
    {kRefs1SchemaRangeE050, Refs1BuiltInSchema(kRange, 0, 0, 0x100, 0x48, 0x100, 2, 8, 4)},
    {kRefs1SchemaRangeE070, Refs1BuiltInSchema(kRange, 0, 0, 0, 0, 0, 2, kAll, 0)},
};

// Page and row sizes are given outright here, so registration keeps them. The stream extents entry
// has flags 0xC, range table plus shared allocator, which lets its allocator parameter be 0; its
// registered flags become 0xE.
const Refs1SchemaEntry kVolume[kRefs1VolumeSchemaCount] = {
    {kRefs1SchemaDirectory, Refs1BuiltInSchema(kPair, 1, 0, 0x3668, 0xC0, 0, 0x4000, 0x1000, 0)},
    {kRefs1SchemaEmbeddedChild,
     Refs1BuiltInSchema(kPair, 1, 0, 0x320, 0x80, 0xF0, 0x4000, 0x1000, 1)},
    {kRefs1SchemaStreamExtents,
     Refs1BuiltInSchema(kRange, 1, 0, 0x160, 0x60, 0, 0x4000, 0x1000, 0xC)},
    {kRefs1SchemaSecurity,
     Refs1BuiltInSchema(kUlonglong, 1, 0, 0x3668, 0xC0, 0, 0x4000, 0x1000, 1)},
    {kRefs1SchemaVolumeInfo,
     Refs1BuiltInSchema(kUlonglong, 1, 0, 0x3668, 0xC0, 0x200, 0x4000, 0x1000, 0)},
};

// Goes through DefinitionOffset instead of the Definition member, because a record read from disk
// may place its definition at another offset than 24. The offset must have been checked against
// the record's length before.
const SmsPropertyDef1* DefinitionOf(const SmsSchemaAndProperty1* record) {
    return reinterpret_cast<const SmsPropertyDef1*>(reinterpret_cast<const uint8_t*>(record) +
                                                    record->DefinitionOffset);
}
SmsPropertyDef1* DefinitionOf(SmsSchemaAndProperty1* record) {
    return reinterpret_cast<SmsPropertyDef1*>(reinterpret_cast<uint8_t*>(record) +
                                              record->DefinitionOffset);
}

}  // namespace

const Refs1SchemaEntry* Refs1CoreSchemas() {
    return kCore;
}
const Refs1SchemaEntry* Refs1VolumeSchemas() {
    return kVolume;
}

// Works from the outside in: each length is proved to lie inside the one around it before anything
// behind it is read. The record may be unaligned, so fields are copied out with memcpy.
Result Refs1CheckSchemaRecord(const void* record, uint32_t length) {
    if (record == nullptr || length < 8) {
        return api::kNtFileCorrupt;
    }
    uint32_t recordLength = 0;
    uint32_t definitionOffset = 0;
    std::memcpy(&recordLength, record, 4);
    std::memcpy(&definitionOffset, static_cast<const uint8_t*>(record) + 4, 4);
    // The offset must clear the two leading 4-byte fields and keep the definition aligned to 8.
    // The sum is taken in 64 bits, since 0xFFFFFFF8 + 56 would wrap to 48 in 32 bits and pass.
    // With a record length of 80, offset 24 just fits (24 + 56 = 80), while 32 gives 88 and is
    // corrupt.
    if (recordLength > length || definitionOffset < 8 || definitionOffset % 8 != 0 ||
        uint64_t{definitionOffset} + sizeof(SmsPropertyDef1) > recordLength) {
        return api::kNtFileCorrupt;
    }
    uint32_t definitionLength = 0;
    std::memcpy(&definitionLength, static_cast<const uint8_t*>(record) + definitionOffset, 4);
    // A definition longer than 56 bytes is accepted as long as it ends within the record: at
    // offset 24, a 96-byte record allows up to 72.
    if (definitionLength < sizeof(SmsPropertyDef1) ||
        uint64_t{definitionOffset} + definitionLength > recordLength) {
        return api::kNtFileCorrupt;
    }
    return api::kOk;
}

CmsSchemaTable1::CmsSchemaTable1(api::IBaseMemoryManager* mm, CFileSystemRefs1* volume)
    : m_pMM(mm), m_volume(volume) {}

// Frees the record copies before the array that points to them. It does not touch m_table; that
// reference is given up by ReleaseTable, which has to run while the records still exist, as the
// table object keeps a pointer to its definition.
CmsSchemaTable1::~CmsSchemaTable1() {
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].Schema != nullptr) {
            m_pMM->Free(m_entries[i].Schema);
        }
    }
    if (m_entries != nullptr) {
        m_pMM->Free(m_entries);
    }
    m_entries = nullptr;
    m_count = 0;
    m_capacity = 0;
}

// Returns the first match or -1. A match may still have a null Schema, so callers test the record
// separately.
int32_t CmsSchemaTable1::IndexOf(uint32_t schemaId) const {
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].SchemaId == schemaId) {
            return int32_t(i);
        }
    }
    return -1;
}

// Null means either that the id is absent or that its entry has no record. The pointer leads to
// the table's own copy, which stays put when the array grows or shifts, unlike a pointer into
// Entries().
const SmsSchemaAndProperty1* CmsSchemaTable1::Find(uint32_t schemaId) const {
    int32_t i = IndexOf(schemaId);
    return i < 0 ? nullptr : m_entries[i].Schema;
}

const SmsPropertyDef1* CmsSchemaTable1::FindDefinition(uint32_t schemaId) const {
    const SmsSchemaAndProperty1* record = Find(schemaId);
    return record == nullptr ? nullptr : DefinitionOf(record);
}

// The order matters: check, make room, copy and rewrite, write the row, and only then change the
// entries. A failure at any step therefore leaves the set of registered schemas as it was.
Result CmsSchemaTable1::RegisterSchema(CmsTrCtx1* ctx, uint32_t schemaId,
                                       const SmsSchemaAndProperty1* record) {
    if (record == nullptr) {
        return api::kNtInvalidParameter;
    }
    int32_t existing = IndexOf(schemaId);
    if (existing >= 0 && m_entries[existing].Schema != nullptr) {
        return api::kNtObjectNameCollision;
    }
    // Records come from the built-in lists or from rows already checked by
    // Refs1CheckSchemaRecord; the lengths are trusted from here on.
    if (uint64_t{record->DefinitionOffset} + sizeof(SmsPropertyDef1) > record->RecordLength) {
        return api::kNtInvalidParameter;
    }
    const SmsPropertyDef1* given = DefinitionOf(record);
    // These tests see the record before the rewrites, so the default page size 2 is accepted
    // beside 0x4000. A range table must either share the base table's allocator or bring a nonzero
    // allocator parameter.
    if (given->RootSize % 8 != 0 ||
        (given->PageSize != kRefs1SchemaPageSize &&
         given->PageSize != kRefs1SchemaPageSizeDefault) ||
        ((given->PropertyFlags & kRefs1SchemaRangeTable) != 0 &&
         (given->PropertyFlags & kRefs1SchemaSharedAllocator) == 0 &&
         given->AllocatorParameter == 0)) {
        return api::kNtInvalidParameter;
    }

    // Grows by four while at least one slot is still free, so the shift below has room for one
    // more entry: an empty array gets 4 slots, and the fourth registration raises it to 8. The
    // capacity is kept in 16 bits, hence the limit.
    if (uint32_t(m_count) + 1 >= m_capacity) {
        uint32_t capacity = uint32_t(m_capacity) + 4;
        if (capacity > 0xFFFF) {
            return api::kErrNoMemory;
        }
        auto* grown = static_cast<SmsSchemaAndId1*>(
            m_pMM->Malloc(capacity * sizeof(SmsSchemaAndId1), api::kMallocZero));
        if (grown == nullptr) {
            return api::kErrNoMemory;
        }
        if (m_entries != nullptr) {
            std::memcpy(grown, m_entries, m_count * sizeof(SmsSchemaAndId1));
            m_pMM->Free(m_entries);
        }
        m_entries = grown;
        m_capacity = uint16_t(capacity);
    }

    // The allocation is rounded up to 8 bytes, for example 84 to 88, but only RecordLength bytes
    // are copied; the zeroed allocation covers the padding.
    uint32_t copyLength = (record->RecordLength + 7) & ~7u;
    auto* copy = static_cast<SmsSchemaAndProperty1*>(m_pMM->Malloc(copyLength, api::kMallocZero));
    if (copy == nullptr) {
        return api::kErrNoMemory;
    }
    std::memcpy(copy, record, record->RecordLength);
    SmsPropertyDef1* def = DefinitionOf(copy);
    // The page size must be settled before the row limit, which is derived from it: 0x4000 / 4
    // gives 0x1000, whereas the default value 2 would give 0.
    if (def->PageSize == kRefs1SchemaPageSizeDefault) {
        def->PageSize = kRefs1SchemaPageSize;
    }
    if (def->MaxRowSize == kRefs1SchemaMaxRowDefault) {
        def->MaxRowSize = (def->PageSize / 4) & ~7u;
    }
    def->SchemaId = schemaId;
    def->RootCheckId = schemaId;
    if ((def->PropertyFlags & kRefs1SchemaRangeTable) != 0) {
        def->KeyType = 3;
        def->PropertyFlags |= kRefs1SchemaKeepPrefix;
        def->Spare1 = 0;
    }

    // The rewritten copy is what goes to disk, so a later mount reads final sizes and flags. While
    // kInMemoryOnly is set nothing is written, and ctx is not used here.
    if ((m_flags & kInMemoryOnly) == 0) {
        Result status = WriteRow(ctx, schemaId, copy);
        if (!RefsSucceeded(status)) {
            m_pMM->Free(copy);
            return status;
        }
    }

    // An entry that has the id without a record is filled in place.
    if (existing >= 0) {
        m_entries[existing].Schema = copy;
        return api::kOk;
    }
    uint32_t at = 0;
    // Finds the first larger id to keep the array ascending. After 0xE060, 0x4 and 0xE010,
    // registering 0x6 stops at index 1 and moves two entries up.
    while (at < m_count && m_entries[at].SchemaId <= schemaId) {
        ++at;
    }
    std::memmove(&m_entries[at + 1], &m_entries[at], (m_count - at) * sizeof(SmsSchemaAndId1));
    m_entries[at] = {schemaId, copy};
    ++m_count;
    return api::kOk;
}

// Writes only the row and leaves the array alone. It needs a context and an on-disk table, or
// WriteRow gives kNtInvalidParameter.
Result CmsSchemaTable1::InsertSchema(CmsTrCtx1* ctx, const SmsSchemaAndId1* entry) {
    if (entry == nullptr || entry->Schema == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result status = WriteRow(ctx, entry->SchemaId, entry->Schema);
    return status == kNtRowExists ? api::kOk : status;
}

// Stops at the first real failure; schemas registered before it stay. Whether the rows also reach
// the disk here depends on kInMemoryOnly, so before phase 2 they stay in memory and are written by
// it.
Result CmsSchemaTable1::InitializeRefsSchemas(CmsTrCtx1* ctx) {
    for (uint32_t i = 0; i < kRefs1VolumeSchemaCount; ++i) {
        Result status = RegisterSchema(ctx, kVolume[i].SchemaId, &kVolume[i].Record);
        if (status != api::kOk && status != kNtRowExists && status != api::kNtObjectNameCollision) {
            return status;
        }
    }
    return api::kOk;
}

Result CmsSchemaTable1::InitializePhase1(CmsTrCtx1* ctx, bool open, LcnWithChecksum1* root) {
    // Must be set before the first registration: there is no on-disk table yet, and WriteRow would
    // fail. It stays set through ReadRows too, so rows just read are not written back.
    m_flags |= kInMemoryOnly;
    for (uint32_t i = 0; i < kRefs1CoreSchemaCount; ++i) {
        Result status = RegisterSchema(ctx, kCore[i].SchemaId, &kCore[i].Record);
        if (status != api::kOk) {
            return status;
        }
    }
    if (!open) {
        m_flags |= kCreatePending;
        return api::kOk;
    }
    // Relies on the core schemas registered above, since the definition of the schema table is
    // looked up among them.
    Result status = InitializeIdSchemaTable(ctx, true, root);
    if (status != api::kOk) {
        return status;
    }
    return ReadRows(ctx);
}

// ---- the on-disk table ----

namespace {

CmsBPlusTable1* AsBPlus(CmsTable1* table) {
    return static_cast<CmsBPlusTable1*>(table);
}

}  // namespace

Result CmsSchemaTable1::WriteRow(CmsTrCtx1* ctx, uint32_t schemaId,
                                 const SmsSchemaAndProperty1* record) {
    if (m_table == nullptr || ctx == nullptr) {
        return api::kNtInvalidParameter;
    }
    // The key is the 4-byte id and the value is exactly RecordLength bytes, without the padding of
    // the copy.
    CmsRow row(&schemaId, sizeof(schemaId), record, record->RecordLength);
    Result status = m_table->InsertRow(ctx, &row, kRefs1SchemaSplitPercent, 0);
    return status == kNtRowExists ? api::kOk : status;
}

// Leaves m_table set and commits the context on success. A call that finds the table already there
// returns at once, without a commit. When creating, root is an output that receives the new
// address.
Result CmsSchemaTable1::InitializeIdSchemaTable(CmsTrCtx1* ctx, bool open, LcnWithChecksum1* root) {
    if (ctx == nullptr || root == nullptr || m_volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (m_table != nullptr) {
        return api::kOk;
    }
    if (!open) {
        CmsAllocator* allocator = m_volume->GetMediumAllocator();
        if (allocator == nullptr) {
            return api::kNtInvalidParameter;
        }
        RANGE run{0, 0};
        // Asks for one allocation granule, taking a granularity of 0 as 1.
        RANGE request{0, allocator->Granularity() == 0 ? 1 : allocator->Granularity()};
        Result status = allocator->AllocateLcns(ctx, &run, request, kRefs1SchemaTableObject, false,
                                                nullptr, nullptr);
        if (status != api::kOk) {
            ctx->Commit(false);
            return status;
        }
        // Clears whatever the reference held, so that only the new address remains in it.
        std::memset(root, 0, sizeof(*root));
        root->Lcn = run.Start;
    }
    const SmsPropertyDef1* def = FindDefinition(kRefs1SchemaSchemaTable);
    // An existing root is passed as a full reference. A new one has nothing on disk to refer to,
    // so null is passed with just the address.
    CmsBPlusTable1* table = m_volume->ProduceBTableObject(def, kRefs1SchemaTableObject,
                                                          open ? root : nullptr, root->Lcn, 1, 0);
    if (table == nullptr) {
        ctx->Abort();
        return api::kErrNoMemory;
    }
    table->SetTableFlags(kRefs1BtVolumeAllocator);
    m_table = table;
    SmsBigIdentifier1 identifier{0, kRefs1SchemaTableObject};
    Result status = table->CreateIndex(ctx, nullptr, &identifier, open, 0, nullptr, false);
    if (status != api::kOk) {
        ctx->Abort();
        return status;
    }
    return ctx->Commit(false);
}

// Built-in schemas win: a row whose id already has a record is skipped, not compared. The cursor
// and row borrowed from the context are given back on every path before it is committed or
// aborted.
Result CmsSchemaTable1::ReadRows(CmsTrCtx1* ctx) {
    CmsMatchAllCursor1* cursor = nullptr;
    CmsRowWithBuffer* row = nullptr;
    Result status = ctx->PopCursor(&cursor);
    if (status != api::kOk) {
        ctx->Abort();
        return status;
    }
    status = ctx->PopRow(&row);
    if (status != api::kOk) {
        ctx->PushCursor(cursor);
        ctx->Abort();
        return status;
    }
    // Ids are unsigned, so a start key of 0 comes before every other id.
    uint32_t firstKey = 0;
    CmsRow start(&firstKey, sizeof(firstKey), nullptr, 0);
    cursor->ReInit(m_table, &start);
    uint32_t flags = kRefs1EnumForward;
    for (;;) {
        status = m_table->Enumerate(ctx, cursor, flags, row, 0);
        // Set before any continue below, so that each later round steps past the current row
        // instead of finding it again.
        flags = kRefs1EnumForward | kRefs1EnumStep;
        if (status != api::kOk) {
            break;
        }
        const CmsRow& found = row->Row;
        if (found.Key.Length < sizeof(uint32_t)) {
            status = api::kNtFileCorrupt;
            break;
        }
        uint32_t schemaId = 0;
        std::memcpy(&schemaId, found.Key.Data, sizeof(schemaId));
        if (Find(schemaId) != nullptr) {
            continue;
        }
        status = Refs1CheckSchemaRecord(found.Value, found.ValueLength);
        if (status != api::kOk) {
            break;
        }
        // The row's bytes need not be aligned for the record's fields.
        auto* copy = static_cast<SmsSchemaAndProperty1*>(
            m_pMM->Malloc((found.ValueLength + 7) & ~7u, api::kMallocZero));
        if (copy == nullptr) {
            status = api::kErrNoMemory;
            break;
        }
        std::memcpy(copy, found.Value, found.ValueLength);
        status = RegisterSchema(ctx, schemaId, copy);
        // RegisterSchema keeps a copy of its own, so this temporary one is freed whether or not it
        // succeeded.
        m_pMM->Free(copy);
        if (status != api::kOk) {
            break;
        }
    }
    cursor->ReInit(nullptr, nullptr);
    ctx->PushCursor(cursor);
    ctx->PushRow(row);
    // Running out of rows is the normal end of the loop; any other status aborts and is returned.
    if (status == api::kNtNoMoreMatches) {
        return ctx->Commit(false);
    }
    ctx->Abort();
    return status;
}

// On a new volume the table starts empty, so every registered schema gets a row. On an opened one
// only the schemas missing from disk are written. Once kInMemoryOnly is clear, a repeated call
// returns without doing anything.
Result CmsSchemaTable1::InitializePhase2(CmsTrCtx1* ctx, LcnWithChecksum1* root) {
    if (ctx == nullptr) {
        return api::kNtInvalidParameter;
    }
    if ((m_flags & kCreatePending) != 0) {
        Result status = InitializeIdSchemaTable(ctx, false, root);
        if (status != api::kOk) {
            return status;
        }
        // Cleared only after the table was created, so a failed creation leaves the flag set.
        m_flags &= ~kCreatePending;
    }
    if ((m_flags & kInMemoryOnly) == 0) {
        return api::kOk;
    }
    if (m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    SmsLookupStack1* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        ctx->Abort();
        return status;
    }
    bool suppressed = false;
    for (uint32_t i = 0; i < m_count && status == api::kOk; ++i) {
        uint32_t schemaId = m_entries[i].SchemaId;
        CmsRow key(&schemaId, sizeof(schemaId), nullptr, 0);
        CmsRow out;
        m_table->InitializeLookupStack(stack);
        status = m_table->PinRow(ctx, &key, kRefs1SchemaPinQuiet, &out, stack, nullptr);
        // The lookup serves only to tell whether the row exists, so its pins are dropped at once,
        // before WriteRow changes the same tree.
        m_table->UnpinInIndex(ctx, stack, 0);
        if (status == api::kNtNotFound) {
            // With writes suppressed the rows cannot be added, which is not an error. The loop
            // ends and kInMemoryOnly stays set, so later registrations also stay in memory.
            if (m_volume != nullptr && m_volume->WritesSuppressed()) {
                suppressed = true;
                status = api::kOk;
                break;
            }
            status = m_entries[i].Schema == nullptr ? api::kOk
                                                    : WriteRow(ctx, schemaId, m_entries[i].Schema);
        }
    }
    if (status == api::kOk && !suppressed) {
        m_flags &= ~kInMemoryOnly;
    }
    ctx->PushLookupStack(stack);
    if (status != api::kOk) {
        ctx->Abort();
        return status;
    }
    return ctx->Commit(false);
}

// The pointer is cleared first, then caching is stopped while the reference is still held. Find
// goes on working from the array, but a registration that has to write its row now fails with
// kNtInvalidParameter.
void CmsSchemaTable1::ReleaseTable(CmsTrCtx1*) {
    if (m_table == nullptr) {
        return;
    }
    CmsBPlusTable1* table = AsBPlus(m_table);
    m_table = nullptr;
    table->UninitializeCaching();
    table->Release();
}

}  // namespace VOZD
