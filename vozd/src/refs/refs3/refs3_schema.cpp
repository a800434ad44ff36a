// The schema table: the in-memory array every table production consults and
// the on-disk failover pair that keeps the records across mounts.
#include "vozd/src/refs/refs3/refs3_schema.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table_internal.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

using table_detail::EndTransaction;

constexpr const char* kSource = "fsrefs";
constexpr uint32_t kUlong = 2, kUlonglong = 1, kRange = 3, kBigId = 6, kParentChild = 8, kPair = 9,
                   kContainer = 10;
constexpr uint32_t kAll = kRefs3SchemaNoLimit;
// Rows of the schema table go in with this split percent.
constexpr uint32_t kSplitPercent = 0x62;
// A range table's key type and the flag registration adds.
constexpr uint32_t kRangeKeyType = MS_KEY_SRANGE;
constexpr uint32_t kRangeKeepPrefix = 0x2;

// Writable twin of Refs3PropertyOf. It follows the record's own DefinitionOffset instead of the
// Definition member, because a record read from disk may place its definition elsewhere. The
// offset must already have been checked: nothing is tested here, and a null record is not allowed.
SmsPropertyDef* DefinitionOf(SmsSchemaAndProperty* record) {
    return reinterpret_cast<SmsPropertyDef*>(reinterpret_cast<uint8_t*>(record) +
                                             record->DefinitionOffset);
}

// A quarter of the page, rounded down to a multiple of 8: 16384 gives 4096, and 100 gives 25, then
// 24.
uint32_t Quarter(uint32_t pageSize) {
    return (pageSize / 4) & ~7u;
}

}  // namespace

// Fills a record in memory only; nothing is allocated or registered. PageSize and MaxRowSize may
// still hold the default markers that RegisterSchema replaces in its own copy.
SmsSchemaAndProperty Refs3BuiltInSchema(uint32_t keyType, uint16_t rootId, uint32_t spare1,
                                        uint32_t rootSize, uint32_t rootDataSize,
                                        uint32_t allocatorParameter, uint32_t pageSize,
                                        uint32_t maxRowSize, uint32_t propertyFlags) {
    // Value-initialised, so the fields not set below stay zero. SchemaId and RootCheckId are among
    // them until RegisterSchema stamps the id into its copy.
    SmsSchemaAndProperty record{};
    record.RecordLength = SmsSchemaAndProperty::kBuiltInLength;
    record.DefinitionOffset = SmsSchemaAndProperty::kDefinitionOffset;
    SmsPropertyDef& def = record.Definition;
    def.DefinitionLength = SmsSchemaAndProperty::kDefinitionLength;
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

void Refs3CoreSchemas(uint32_t clusterSize, uint32_t metadataPageSize,
                      Refs3SchemaEntry out[kRefs3CoreSchemaCount]) {
    const uint32_t c = clusterSize;
    const uint32_t m = metadataPageSize;
    // 85 percent of a cluster, rounded down to 8 because RegisterSchema refuses a RootSize that is
    // not a multiple of 8. For a 4096-byte cluster: 348160 / 100 = 3481, then 3480. The product is
    // formed in 64 bits so that it cannot wrap.
    const uint32_t schemaRoot = uint32_t(uint64_t{c} * 85 / 100) & ~7u;
    const uint32_t q = m / 4;
    // The order of these entries carries no meaning, since RegisterSchema puts each one at its
    // sorted place. The schema table's own record must be among them: MakePair looks it up to
    // build the on-disk pair.
    const Refs3SchemaEntry entries[kRefs3CoreSchemaCount] = {
        {kRefs3SchemaSchemaTable, Refs3BuiltInSchema(kUlong, 0, 0, schemaRoot, 0xC8, 0, 2, 8, 0)},
        {kRefs3SchemaUlonglong, Refs3BuiltInSchema(kUlonglong, 0, kAll, 0, 0, 0, 2, kAll, 0)},
        {kRefs3SchemaVolumeAllocator,
         Refs3BuiltInSchema(kRange, 0xE010, kAll, 0, 0x200, 0, 2, 8, 0x32)},
        {kRefs3SchemaTableAllocator,
         Refs3BuiltInSchema(kRange, 0xE020, kAll, 0, 0x200, 0, 2, 8, 0x32)},
        {kRefs3SchemaRefcount, Refs3BuiltInSchema(kRange, 0, 0, 0, 0x200, 0, 2, 8, 0x42)},
        {kRefs3SchemaContainer, Refs3BuiltInSchema(kContainer, 0, 0, 0, 0x200, 0, 2, 8, 0x500)},
        {kRefs3SchemaContainerIndex,
         Refs3BuiltInSchema(kContainer, 0, 0, 0, 0x200, 0, 2, 8, 0x200)},
        {kRefs3SchemaObjectTable, Refs3BuiltInSchema(kBigId, 0, kAll, 0, 0x200, 0, 2, 8, 0)},
        {kRefs3SchemaParentChild, Refs3BuiltInSchema(kParentChild, 0, 0, 0, 0x200, 0, 2, 8, 0)},
        {0xE050, Refs3BuiltInSchema(kRange, 0, 0, 0x100, 0x48, 0, 2, 8, 4)},
        {0xE070, Refs3BuiltInSchema(kRange, 0, 0, 0, 0, 0, 2, kAll, 0)},
        {0xE090, Refs3BuiltInSchema(kUlong, 0, 0, 0x100, 0x48, 0x100, 2, 8, 0)},
        {kRefs3SchemaTrash, Refs3BuiltInSchema(kBigId, 0, 0, 0, 0xC0, 0, m, q, 0)},
        {0xE0E0, Refs3BuiltInSchema(kPair, 1, 0, 0x190, 0x80, 0, m, q, 1)},
        {0xE0F0, Refs3BuiltInSchema(kRange, 1, 0, 0x160, 0x60, 0, m, q, 0xC)},
        {0xE080, Refs3BuiltInSchema(kRange, 0, 0, 0, 0x200, 0, 2, 8, 0xC2)},
        {0xE110, Refs3BuiltInSchema(kUlonglong, 0, 0, 0, 0x200, 0, 2, 8, 0x80)},
    };
    // The whole array is copied, so out must have room for kRefs3CoreSchemaCount entries.
    std::memcpy(out, entries, sizeof(entries));
}

// Fills out with the full list whatever the version, and returns how many leading entries apply. A
// caller must stop at that count: with minor version 2 it is 7, although the entries behind it are
// filled in as well.
uint32_t Refs3VolumeSchemas(uint32_t metadataPageSize, uint8_t minorVersion,
                            Refs3SchemaEntry out[kRefs3VolumeSchemaCount]) {
    const uint32_t m = metadataPageSize;
    const uint32_t q = Quarter(m);
    // Here the order matters. The version is honoured by cutting the list short, so entries that
    // need version 3.3 have to stay at the end; an entry for all versions belongs before them.
    const Refs3SchemaEntry entries[kRefs3VolumeSchemaCount] = {
        {kRefs3SchemaDirectory, Refs3BuiltInSchema(kPair, 1, 0, 0, 0x40, 0, m, q, 0)},
        {kRefs3SchemaEmbeddedChild, Refs3BuiltInSchema(kPair, 1, 0, 0x190, 0x80, 0, m, q, 1)},
        {kRefs3SchemaStreamExtents, Refs3BuiltInSchema(kRange, 1, 0, 0x160, 0x60, 0, m, q, 0xC)},
        {kRefs3SchemaSecurity, Refs3BuiltInSchema(kUlonglong, 1, 0, 0, 0xC0, 0, m, q, 0x81)},
        {kRefs3SchemaVolumeInfo, Refs3BuiltInSchema(kUlonglong, 1, 0, 0, 0xC0, 0x200, m, q, 0)},
        {0x160, Refs3BuiltInSchema(kPair, 1, 0, 0, 0xC0, 0, m, q, 0)},
        {0x170, Refs3BuiltInSchema(kPair, 1, 0, 0x190, 0x80, 0, m, q, 9)},
        {0x180, Refs3BuiltInSchema(kPair, 1, 0, 0x280, 0x80, 0, m, q, 1)},
        {0x1A0, Refs3BuiltInSchema(kRange, 1, 0, 0x178, 0x60, 0, m, q, 0xC)},
        {0x190, Refs3BuiltInSchema(kPair, 1, 0, 0x280, 0x80, 0, m, q, 9)},
    };
    std::memcpy(out, entries, sizeof(entries));
    // The last three came with version 3.3.
    return minorVersion >= 3 ? kRefs3VolumeSchemaCount : 7;
}

// Passes null through, so FindDefinition can hand over the result of a failed Find directly. For
// any other record the offset must have been checked first.
const SmsPropertyDef* Refs3PropertyOf(const SmsSchemaAndProperty* record) {
    if (record == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const SmsPropertyDef*>(reinterpret_cast<const uint8_t*>(record) +
                                                   record->DefinitionOffset);
}

// Bounds check for a record whose bytes come from a table row. Fields are read with memcpy because
// the row may be unaligned. Success means that the head, the definition and the definition's
// stated length all lie inside the record, and the record inside the given bytes. The values
// within the definition are not judged here; RegisterSchema looks at RootSize and PageSize.
Result Refs3CheckSchemaRecord(const void* record, uint32_t length) {
    if (record == nullptr || length < 8) {
        return api::kNtFileCorrupt;
    }
    uint32_t recordLength = 0;
    uint32_t definitionOffset = 0;
    std::memcpy(&recordLength, record, 4);
    std::memcpy(&definitionOffset, static_cast<const uint8_t*>(record) + 4, 4);
    // The sum is taken in 64 bits: an offset such as 0xFFFFFFF8 would wrap to a small number in 32
    // bits and pass. An offset below 8 would lay the definition over the two head fields just
    // read. Once this test has passed, the four bytes read at definitionOffset below are inside
    // the buffer.
    if (recordLength > length || definitionOffset < 8 || definitionOffset % 8 != 0 ||
        uint64_t{definitionOffset} + sizeof(SmsPropertyDef) > recordLength) {
        return api::kNtFileCorrupt;
    }
    uint32_t definitionLength = 0;
    std::memcpy(&definitionLength, static_cast<const uint8_t*>(record) + definitionOffset, 4);
    // The definition may be longer than SmsPropertyDef, but not shorter, and its stated end must
    // still fall within the record.
    if (definitionLength < sizeof(SmsPropertyDef) ||
        uint64_t{definitionOffset} + definitionLength > recordLength) {
        return api::kNtFileCorrupt;
    }
    return api::kOk;
}

CmsSchemaTable::CmsSchemaTable(api::IBaseMemoryManager* mm, CFileSystemRefs* volume)
    : m_pMM(mm), m_volume(volume) {}

// The pair was produced from a record held in this array, so it is released before the records are
// freed. Each record is an allocation of its own, made by RegisterSchema, and is freed separately
// from the array.
CmsSchemaTable::~CmsSchemaTable() {
    ReleaseTable();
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

// Caching is shut down before the reference is dropped, while the table is still held. Clearing
// the pointer makes a second call do nothing and lets InitializeIdSchemaTable build a pair again.
void CmsSchemaTable::ReleaseTable() {
    if (m_table != nullptr) {
        m_table->UninitializeCaching(nullptr);
        m_table->Release();
        m_table = nullptr;
    }
}

// The larger of cluster and metadata page: 65536 and 16384 give 65536, 4096 and 16384 give 16384.
// RegisterSchema accepts only this size or the default marker. Without a volume the answer is 0.
uint32_t CmsSchemaTable::VolumePageSize() const {
    if (m_volume == nullptr) {
        return 0;
    }
    const uint32_t c = m_volume->GetClusterSize();
    const uint32_t m = m_volume->GetMetadataPageSize();
    return c > m ? c : m;
}

// Index of the entry with this id, or -1. An entry may exist without a record, so callers must
// still test Schema for null.
int32_t CmsSchemaTable::IndexOf(uint32_t schemaId) const {
    // The array is sorted by id: a binary search.
    uint32_t low = 0;
    uint32_t high = m_count;
    while (low < high) {
        // Searches for the first id that is not below schemaId. With ids 0x160, 0x170, 0x1A0 and a
        // search for 0x170: mid 1 sets high to 1, mid 0 sets low to 1, and the loop ends on index
        // 1.
        const uint32_t mid = low + (high - low) / 2;
        if (m_entries[mid].SchemaId < schemaId) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    // low equals m_count when every id is smaller or the array is empty, so the bound is tested
    // before the entry is read.
    return low < m_count && m_entries[low].SchemaId == schemaId ? int32_t(low) : -1;
}

// The table keeps ownership of the record. The pointer survives growth of the array, because
// growing moves only the id and pointer pairs and not the records. Null means an unknown id or an
// entry that has no record.
const SmsSchemaAndProperty* CmsSchemaTable::Find(uint32_t schemaId) const {
    const int32_t i = IndexOf(schemaId);
    return i < 0 ? nullptr : m_entries[i].Schema;
}

const SmsPropertyDef* CmsSchemaTable::FindDefinition(uint32_t schemaId) const {
    return Refs3PropertyOf(Find(schemaId));
}

// Checks the caller's record, makes a private copy, resolves its defaults, writes the row when the
// table is past its in-memory stage, and only then changes the array's entries. A failure on the
// way therefore leaves the set of registered schemas as it was. The caller keeps its own record,
// which is never modified.
Result CmsSchemaTable::RegisterSchema(CmsTrCtx* ctx, uint32_t schemaId,
                                      const SmsSchemaAndProperty* record) {
    api::IBaseLog* log = m_volume != nullptr ? m_volume->GetLog() : nullptr;
    if (record == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const int32_t existing = IndexOf(schemaId);
    // Tested before the record is validated and returned without REFS_ERROR, since a repeated id
    // is an expected answer: InitializeRefsSchemas relies on it. The first registration wins and
    // is not replaced.
    if (existing >= 0 && m_entries[existing].Schema != nullptr) {
        return api::kNtObjectNameCollision;
    }
    // The definition must lie within the record before Refs3PropertyOf may follow the offset. The
    // sum is 64-bit so that a huge offset cannot wrap.
    if (record->RecordLength < SmsSchemaAndProperty::kDefinitionOffset ||
        uint64_t{record->DefinitionOffset} + sizeof(SmsPropertyDef) > record->RecordLength ||
        record->DefinitionOffset % 4 != 0) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint32_t pageSize = VolumePageSize();
    const SmsPropertyDef* given = Refs3PropertyOf(record);
    // A fixed page size must match this volume exactly; the default marker is the only other value
    // let through. A row read from disk with another page size thus ends ReadRows with an error.
    if (given->RootSize % 8 != 0 ||
        (given->PageSize != kRefs3SchemaPageSizeDefault && given->PageSize != pageSize)) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }

    // Grows while one slot is still free, so the insertion below can always shift the tail up by
    // one. With capacity 8, the registration that finds 7 entries already moves the array to 16.
    if (uint32_t(m_count) + 1 >= m_capacity) {
        const uint32_t capacity = uint32_t(m_capacity) + 8;
        // m_capacity is 16 bits wide, so a larger value would be cut by the cast below. Going up
        // in eights, 65528 is the last capacity allowed.
        if (capacity > 0xFFFF) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        auto* grown = static_cast<SmsSchemaAndId*>(
            m_pMM->Malloc(capacity * sizeof(SmsSchemaAndId), api::kMallocZero));
        if (grown == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        if (m_entries != nullptr) {
            std::memcpy(grown, m_entries, m_count * sizeof(SmsSchemaAndId));
            m_pMM->Free(m_entries);
        }
        m_entries = grown;
        m_capacity = uint16_t(capacity);
    }

    // Rounded up to 8 and stored as the copy's RecordLength, so the row written later includes the
    // padding: 100 bytes become 104. The buffer is zeroed first, which keeps the padding bytes
    // zero.
    const uint32_t copyLength = (record->RecordLength + 7) & ~7u;
    auto* copy = static_cast<SmsSchemaAndProperty*>(m_pMM->Malloc(copyLength, api::kMallocZero));
    if (copy == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    std::memcpy(copy, record, record->RecordLength);
    copy->RecordLength = copyLength;
    SmsPropertyDef* def = DefinitionOf(copy);
    // The page size has to be settled first, because the default row limit is a quarter of it:
    // 16384 gives a limit of 4096.
    if (def->PageSize == kRefs3SchemaPageSizeDefault) {
        def->PageSize = pageSize;
    }
    if (def->MaxRowSize == kRefs3SchemaMaxRowDefault) {
        def->MaxRowSize = Quarter(def->PageSize);
    }
    def->SchemaId = schemaId;
    def->RootCheckId = schemaId;
    // For a range table, the key type and Spare1 given by the caller are overridden, whatever they
    // were.
    if ((def->PropertyFlags & kRefs3SchemaRangeTable) != 0) {
        def->KeyType = kRangeKeyType;
        def->PropertyFlags |= kRangeKeepPrefix;
        def->Spare1 = 0;
    }

    // During the in-memory stage the row is left out; the last step of phase 2 writes it from the
    // array. Otherwise the row goes to disk before the array changes, so a failed write only has
    // to free the copy.
    const bool suppressed = m_volume != nullptr && m_volume->WritesSuppressed();
    if ((m_flags & kInMemoryOnly) == 0 && !suppressed) {
        const Result status = WriteRow(ctx, copy, schemaId);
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
    // Finds the first larger id and shifts the tail to keep the array sorted, which IndexOf
    // depends on. Adding 0x170 to 0x160 and 0x1A0 stops at index 1 and moves 0x1A0 to index 2. An
    // equal id cannot occur here, as it was handled above.
    uint32_t at = 0;
    while (at < m_count && m_entries[at].SchemaId < schemaId) {
        ++at;
    }
    std::memmove(&m_entries[at + 1], &m_entries[at], (m_count - at) * sizeof(SmsSchemaAndId));
    m_entries[at] = {schemaId, copy};
    ++m_count;
    return api::kOk;
}

// Builds a record from loose parameters and registers it. Root and root data sizes are rounded up
// to 8 and the row limit down: 0x161 becomes 0x168, while a limit of 0x3FF becomes 0x3F8. RootId
// is fixed at 1 and Spare1 at 0.
Result CmsSchemaTable::InitializeSchema(CmsTrCtx* ctx, uint32_t schemaId, uint32_t keyType,
                                        uint32_t rootSize, uint32_t pageSize, uint32_t rootDataSize,
                                        uint32_t allocatorParameter, uint32_t maxRowSize,
                                        uint32_t flags) {
    const uint32_t root = uint32_t((uint64_t{rootSize} + 7) & ~uint64_t{7});
    const uint32_t data = uint32_t((uint64_t{rootDataSize} + 7) & ~uint64_t{7});
    SmsSchemaAndProperty record = Refs3BuiltInSchema(keyType, 1, 0, root, data, allocatorParameter,
                                                     pageSize, maxRowSize & ~7u, flags);
    return RegisterSchema(ctx, schemaId, &record);
}

// Writes the row only; the array is neither searched nor changed. The final phase 2 step uses it
// for records that are already registered in memory.
Result CmsSchemaTable::InsertSchema(CmsTrCtx* ctx, const SmsSchemaAndId* entry) {
    if (entry == nullptr || entry->Schema == nullptr) {
        return api::kNtInvalidParameter;
    }
    const Result status = WriteRow(ctx, entry->Schema, entry->SchemaId);
    return status == kNtRowExists ? api::kOk : status;
}

// Registers the volume's schemas for m_minorVersion, which must be set beforehand since it decides
// how many entries are used.
void CmsSchemaTable::InitializeRefsSchemas(CmsTrCtx* ctx) {
    Refs3SchemaEntry entries[kRefs3VolumeSchemaCount];
    const uint32_t count = Refs3VolumeSchemas(
        m_volume != nullptr ? m_volume->GetMetadataPageSize() : 0, m_minorVersion, entries);
    for (uint32_t i = 0; i < count; ++i) {
        // Ids already registered answer a collision: nothing to report.
        (void)RegisterSchema(ctx, entries[i].SchemaId, &entries[i].Record);
    }
}

// First step of bringing the table up. It registers the core schemas from the cluster and page
// sizes alone, before any on-disk table is available. Phase 2 needs the result, because the pair
// is built from the schema table's own record.
Result CmsSchemaTable::InitializePhase1(CmsTrCtx* ctx) {
    if (m_volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    // Set before the first registration; otherwise RegisterSchema would try to write a row while
    // m_table does not exist yet. The final phase 2 step clears it.
    m_flags |= kInMemoryOnly;
    Refs3SchemaEntry entries[kRefs3CoreSchemaCount];
    Refs3CoreSchemas(m_volume->GetClusterSize(), m_volume->GetMetadataPageSize(), entries);
    for (uint32_t i = 0; i < kRefs3CoreSchemaCount; ++i) {
        const Result status = RegisterSchema(ctx, entries[i].SchemaId, &entries[i].Record);
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// ---- the on-disk pair ----

Result CmsSchemaTable::WriteRow(CmsTrCtx* ctx, const SmsSchemaAndProperty* record,
                                uint32_t schemaId) {
    if (m_table == nullptr || ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kNtInvalidParameter, kSource);
    }
    // The key is the 4-byte schema id and the value the whole record, RecordLength bytes long.
    // ReadRows takes rows apart in the same way.
    CmsRow row(&schemaId, sizeof(schemaId), record, record->RecordLength);
    const Result status =
        m_table->IsMetaTable()
            ? m_table->InsertMetaRow(ctx, &row, kSplitPercent, 0, nullptr, nullptr)
            : m_table->AddToIndex(ctx, &row, kSplitPercent, 0, nullptr, nullptr, nullptr, 0);
    // A row that is already present counts as written, so a step that stopped half way can be run
    // again.
    return status == kNtRowExists ? api::kOk : status;
}

// Allocates one metadata page for a new table and describes it in root. The page may come back in
// several runs. root is written only on success, and volume must not be null.
Result Refs3AllocateRootPage(CmsTrCtx* ctx, CFileSystemRefs* volume, LcnWithChecksum* root,
                             TIER_MEDIA_TYPE media) {
    CmsAllocatorBase* allocator = volume->GetMediumAllocator();
    if (allocator == nullptr || root == nullptr) {
        return REFS_ERROR(volume->GetLog(), api::kNtInvalidParameter, kSource);
    }
    RANGE runs[kRefs3MaxAllocationRuns] = {};
    uint64_t hint = 0;
    const uint32_t clusters = volume->GetClustersPerMetadataPage();
    Result status =
        allocator->AllocateLcns(ctx, runs, RANGE{0, clusters}, kRefs3AllocMetadata, media, &hint);
    if (status != api::kOk) {
        return REFS_ERROR(volume->GetLog(), status, kSource);
    }
    LcnTuple tuple{};
    uint32_t at = 0;
    // Flattens the runs into single cluster numbers: runs of two clusters at 100 and at 200 become
    // 100, 101, 200, 201. The tuple has four places, so the inner loop stops there; unused runs
    // have length 0 and add nothing.
    for (const RANGE& run : runs) {
        for (uint64_t c = 0; c < run.Length && at < 4; ++c) {
            tuple.Lcn[at++] = run.Start + c;
        }
    }
    // The allocator must answer the whole page, never cluster 0.
    if (at != clusters || tuple.Lcn[0] == 0) {
        return REFS_ERROR(volume->GetLog(), api::kNtDiskFull, kSource);
    }
    // Clears the checksum part as well, so that nothing from an earlier use of the structure
    // remains beside the new cluster numbers.
    std::memset(root, 0, sizeof(*root));
    root->Tuple = tuple;
    return api::kOk;
}

// Checks the shape of a root reference before a table is opened from it: a first cluster other
// than 0, checksum data starting behind the blob's header, and a total length within the room of a
// root entry. The checksum itself is not verified here.
Result Refs3CheckRootReference(const LcnWithChecksum* reference) {
    if (reference == nullptr || reference->Tuple.Lcn[0] == 0 ||
        reference->Blob.ChecksumOffset < sizeof(SmsChecksumBlob) ||
        reference->Blob.TotalLength() > sizeof(SmsChecksumBlob) + CmsCowRootComposite::kEntryRoom) {
        return api::kNtFileCorrupt;
    }
    return api::kOk;
}

// Makes one table object, either over an existing root or over a freshly allocated page. When
// opening, root is input; when creating, it is output and receives the new page. The caller owns
// the returned reference, and caching is not started yet.
Result Refs3ProduceSystemTable(CmsTrCtx* ctx, CFileSystemRefs* volume,
                               const SmsSchemaAndProperty* schema, bool open, LcnWithChecksum* root,
                               TIER_MEDIA_TYPE media, CmsBPlusTable** out) {
    *out = nullptr;
    api::IBaseLog* log = volume->GetLog();
    if (schema == nullptr || root == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const Result status =
        open ? Refs3CheckRootReference(root) : Refs3AllocateRootPage(ctx, volume, root, media);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    // Exactly one of the two root arguments is given: the full reference with its checksum for an
    // existing table, or just the cluster numbers for a new page, which has no checksum yet.
    CmsBPlusTable* table =
        volume->ProduceBTableObject(schema, open ? root : nullptr, open ? nullptr : &root->Tuple,
                                    volume->GetClustersPerMetadataPage(), false);
    if (table == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    table->SetTableFlags(kRefs3SystemTableFlags);
    *out = table;
    return api::kOk;
}

// Builds both copies, joins them in a failover table and starts caching. On success the caller
// owns the pair. On failure out stays null and the objects made here are released.
Result Refs3MakeSystemPair(CmsTrCtx* ctx, api::IBaseMemoryManager* mm, CFileSystemRefs* volume,
                           const SmsSchemaAndProperty* schema, bool open, LcnWithChecksum* first,
                           LcnWithChecksum* second, const SmsBigIdentifier& firstId,
                           const SmsBigIdentifier& secondId, TIER_MEDIA_TYPE media,
                           CmsFailoverBPlusTable** out) {
    *out = nullptr;
    api::IBaseLog* log = volume->GetLog();
    if (schema == nullptr || first == nullptr || second == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    auto* pair = new (mm) CmsFailoverBPlusTable(mm, volume);
    if (pair == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    // Both start as null, so the release loop below also works when the first copy, or only the
    // second, could not be made.
    CmsBPlusTable* copies[2] = {nullptr, nullptr};
    Result status = Refs3ProduceSystemTable(ctx, volume, schema, open, first, media, &copies[0]);
    if (status == api::kOk) {
        status = Refs3ProduceSystemTable(ctx, volume, schema, open, second, media, &copies[1]);
    }
    if (status == api::kOk) {
        pair->SetCopies(copies[0], copies[1], firstId, secondId);
        pair->SetPropertyDef(copies[0]->PropertyDef());
    }
    // The pair holds its own references to the copies.
    for (CmsBPlusTable* copy : copies) {
        if (copy != nullptr) {
            copy->Release();
        }
    }
    // Caching starts only after both copies and the property definition have been set on the pair.
    if (status == api::kOk) {
        status = pair->InitializeTablesWithCaching(ctx, open, media);
    }
    // Reached from any failed step above, including one before the copies were set. Caching is
    // ended before the release, as in ReleaseTable.
    if (status != api::kOk) {
        pair->UninitializeCaching(nullptr);
        pair->Release();
        return status;
    }
    *out = pair;
    return api::kOk;
}

Result CmsSchemaTable::MakePair(CmsTrCtx* ctx, bool open, LcnWithChecksum* first,
                                LcnWithChecksum* second, TIER_MEDIA_TYPE media) {
    // Find returns null unless phase 1 has registered the schema table's record, and the call then
    // fails with an invalid parameter. The two copies carry different object ids in the high half
    // of their identifiers. m_table stays null on failure.
    return Refs3MakeSystemPair(ctx, m_pMM, m_volume, Find(kRefs3SchemaSchemaTable), open, first,
                               second, SmsBigIdentifier{0, kRefs3SchemaTableFirstObject},
                               SmsBigIdentifier{0, kRefs3SchemaTableSecondObject}, media, &m_table);
}

Result CmsSchemaTable::InitializeIdSchemaTable(CmsTrCtx* ctx, bool open, LcnWithChecksum* first,
                                               LcnWithChecksum* second, TIER_MEDIA_TYPE media) {
    if (ctx == nullptr || m_volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    // An existing pair is kept and the given references are ignored, so a repeated call is
    // harmless.
    if (m_table != nullptr) {
        return api::kOk;
    }
    return EndTransaction(ctx, MakePair(ctx, open, first, second, media));
}

// Registers the schemas stored on disk that are not yet in memory. It relies on kInMemoryOnly
// still being set from phase 1; without it, RegisterSchema would insert into the very table being
// walked.
Result CmsSchemaTable::ReadRows(CmsTrCtx* ctx) {
    const table_detail::PooledWalk walk(ctx);
    if (!walk) {
        return walk.Status();
    }
    CmsMatchAllCursor* cursor = walk.cursor();
    CmsRowWithBuffer* row = walk.row();
    Result status = api::kOk;
    // Zero is the smallest 32-bit id, so the walk starts at the front of the table.
    uint32_t firstKey = 0;
    CmsRow start(&firstKey, sizeof(firstKey), nullptr, 0);
    cursor->ReInit(m_table, &start);
    uint32_t flags = kRefs3EnumForward;
    // One registration per row: the walk is bounded by the array's limit.
    for (uint32_t rows = 0; rows <= 0xFFFF; ++rows) {
        status = m_table->Enumerate(ctx, cursor, flags, row, 0);
        // Only the first call goes without the step flag; each later one, also after a skipped
        // row, moves on from the current row.
        flags = kRefs3EnumForward | kRefs3EnumStep;
        if (status != api::kOk) {
            break;
        }
        const CmsRow& found = row->Row;
        if (found.Key.Length < sizeof(uint32_t)) {
            status = REFS_ERROR(m_volume->GetLog(), api::kNtFileCorrupt, kSource);
            break;
        }
        uint32_t schemaId = 0;
        std::memcpy(&schemaId, found.Key.Data, sizeof(schemaId));
        // Records registered earlier, such as the core schemas from phase 1, take precedence over
        // the row on disk. This also means that the registration below cannot meet a collision.
        if (Find(schemaId) != nullptr) {
            continue;
        }
        // Has to come before the copy is registered: RegisterSchema trusts RecordLength when it
        // copies, and this check ties that length to the bytes the row really has.
        status = Refs3CheckSchemaRecord(found.Value, found.ValueLength);
        if (status != api::kOk) {
            status = REFS_ERROR(m_volume->GetLog(), status, kSource);
            break;
        }
        // The row's bytes need not be aligned for the record's fields.
        auto* copy = static_cast<SmsSchemaAndProperty*>(
            m_pMM->Malloc((found.ValueLength + 7) & ~7u, api::kMallocZero));
        if (copy == nullptr) {
            status = REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
            break;
        }
        std::memcpy(copy, found.Value, found.ValueLength);
        status = RegisterSchema(ctx, schemaId, copy);
        // RegisterSchema has made its own copy, so this aligned one is freed whether or not it
        // succeeded.
        m_pMM->Free(copy);
        if (status != api::kOk) {
            break;
        }
    }
    // Running out of rows is the normal end of the walk, and an empty table ends the same way.
    return status == api::kNtNoMoreMatches ? api::kOk : status;
}

// First half of phase 2. For an existing volume it opens the pair and loads its rows. For a new
// one it only notes that the pair must be created and leaves first and second untouched. In both
// cases kInMemoryOnly stays set until the other overload has run.
Result CmsSchemaTable::InitializePhase2(CmsTrCtx* ctx, bool open, LcnWithChecksum* first,
                                        LcnWithChecksum* second, TIER_MEDIA_TYPE media) {
    if (ctx == nullptr || m_volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (!open) {
        m_flags |= kCreatePending;
        return api::kOk;
    }
    Result status = InitializeIdSchemaTable(ctx, true, first, second, media);
    if (status != api::kOk) {
        return status;
    }
    return EndTransaction(ctx, ReadRows(ctx));
}

// Second half of phase 2: creates the pair if that was postponed, then makes sure each schema in
// memory has a row. Once it has succeeded, further calls return at the kInMemoryOnly test.
Result CmsSchemaTable::InitializePhase2(CmsTrCtx* ctx, LcnWithChecksum* first,
                                        LcnWithChecksum* second, TIER_MEDIA_TYPE media) {
    if (ctx == nullptr || m_volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    if ((m_flags & kCreatePending) != 0) {
        const Result status = InitializeIdSchemaTable(ctx, false, first, second, media);
        if (status != api::kOk) {
            return status;
        }
        // Cleared only after the pair exists, so a failed creation is tried again on the next
        // call.
        m_flags &= ~kCreatePending;
    }
    if ((m_flags & kInMemoryOnly) == 0) {
        return api::kOk;
    }
    if (m_table == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kNtInvalidParameter, kSource);
    }
    // On a volume that must not be written, a missing row is accepted and the record simply stays
    // in memory.
    const bool suppressed = m_volume->WritesSuppressed() || m_volume->IsReadOnly();
    SmsLookupStack* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    // InsertSchema does not alter the array, so m_count and the entries hold still during the
    // loop. Only the presence of a row is tested; its contents are not compared with the record in
    // memory.
    for (uint32_t i = 0; i < m_count && status == api::kOk; ++i) {
        uint32_t schemaId = m_entries[i].SchemaId;
        CmsKey key{sizeof(schemaId), reinterpret_cast<const uint8_t*>(&schemaId)};
        CmsRow out;
        status = m_table->PinRow(ctx, &key, 0, &out, stack, nullptr);
        // The stack is emptied before the commit, so nothing from this lookup is held past its
        // transaction, and the same stack serves the next round.
        ctx->CleanupLookupStack(stack);
        // Every lookup in a transaction of its own.
        const Result committed = ctx->Commit();
        // For a missing row the insertion's result replaces the lookup's. The commit result counts
        // only where the row was found, and any other lookup error ends the loop.
        if (status == api::kNtNotFound) {
            status = suppressed ? api::kOk : EndTransaction(ctx, InsertSchema(ctx, &m_entries[i]));
        } else if (status == api::kOk) {
            status = committed;
        }
    }
    // The loop has no early return, so the stack goes back to the context after a failure too.
    ctx->PushLookupStack(stack);
    // From here on RegisterSchema writes each new record straight to the pair, unless writes are
    // suppressed. After an error the flag stays set, and the next call goes through all entries
    // again, finding the rows already written.
    if (status == api::kOk) {
        m_flags &= ~kInMemoryOnly;
    }
    return status;
}

}  // namespace VOZD
