// The volume-level tables, storage tiers and what the mount reads from the
// volume tables (verify block, up-case table).
#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_strategy.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

// Opens or creates volume-level tables, either as single tables or as failover pairs of two copies
// under two ids, and loads what a mount needs from them. Table makers go through a schema lookup,
// a page size choice and ProduceVolumeTable, which finds the root of an existing table or
// allocates a page for a new one. The mount routines sit on top: they open a pair, look rows up by
// integer key, check the bytes and then set members of CFileSystemRefs. The volume info pair must
// be open before its record is read or written and before the verify block is prepared. Storage
// tier state and the log's location are also kept here.
constexpr const char* kSource = "fsrefs";
// Options: more than one tier's trim, the tier mover.
constexpr uint32_t kOptionTierMover = 0x800;
constexpr uint32_t kOptionTrim = 0x80000;
// Options: the up-case table was read from the volume.
constexpr uint32_t kOptionUpcaseLoaded = 0x20000;

// Assembles the value byte by byte, lowest byte first, so the row needs no alignment and the
// result does not depend on the host's byte order.
uint64_t Le64(const uint8_t* p) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        v |= uint64_t(p[i]) << (8 * i);
    }
    return v;
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Both output pointers are optional and are written only after the whole row has passed, so a
// rejected row leaves the caller's values alone. Bytes past the first 16 are ignored.
Result Refs3CheckVerifyBlockRow(const uint8_t* row, uint32_t length, uint64_t clusterCount,
                                uint64_t* first, uint32_t* count) {
    if (row == nullptr || length < 16) {
        return api::kNtDiskCorrupt;
    }
    const uint64_t start = Le64(row);
    const uint64_t clusters = Le64(row + 8);
    // The start is compared first, so the subtraction cannot wrap; adding start and length instead
    // could overflow on a hostile or damaged row. With 1000 clusters on the volume, start 990 with
    // 10 clusters passes, while 11 clusters or start 1000 is corrupt.
    if (clusters == 0 || clusters > kRefs3MaxVerifyClusters || start >= clusterCount ||
        clusters > clusterCount - start) {
        return api::kNtDiskCorrupt;
    }
    if (first != nullptr) {
        *first = start;
    }
    if (count != nullptr) {
        *count = uint32_t(clusters);
    }
    return api::kOk;
}

// A missing or short row gives kNtNotFound, while a full-sized row with impossible values gives
// kNtDiskCorrupt. LoadLogfileInformation depends on that difference: it tolerates the first and
// fails on the second.
Result Refs3ParseLogfileInformation(const uint8_t* row, uint32_t length, uint64_t clusterCount,
                                    SmsLogfileInformation* out) {
    if (row == nullptr || length < sizeof(SmsLogfileInformation)) {
        return api::kNtNotFound;
    }
    SmsLogfileInformation info;
    // Copied into a local structure because the row pointer may not be aligned for it, and so that
    // the caller's structure changes only once the checks have passed.
    std::memcpy(&info, row, sizeof(info));
    // The order matters: LogStart is known to be below clusterCount before it is subtracted. The
    // two control clusters are checked one by one, as they need not lie next to the log.
    const bool inside = info.LogStart < clusterCount &&
                        info.LogLength <= clusterCount - info.LogStart &&
                        info.ControlFirst < clusterCount && info.ControlSecond < clusterCount;
    // The end is stored as well as the length, so the two must agree. It is exclusive: a log at
    // 5000 with length 1024 must end at 6024.
    if (info.LogLength < kRefs3MinLogClusters || !inside ||
        info.LogEnd != info.LogStart + info.LogLength) {
        return api::kNtDiskCorrupt;
    }
    *out = info;
    return api::kOk;
}

// Gives the log length in clusters as a whole number of regions, in three steps by volume size: 32
// regions from 48,000,000 clusters, 4 from 120,000, and one below that. With regions of 256
// clusters, a volume of 120,000 clusters gets 1024 and one of 119,999 gets 256.
uint64_t Refs3NewLogClusters(uint64_t clusterCount, uint64_t regionClusters) {
    if (clusterCount > 47999999) {
        return regionClusters * 32;
    }
    if (clusterCount > 119999) {
        return regionClusters * 4;
    }
    return regionClusters;
}

// A rotating 16-bit sum: each step rotates the sum right by one bit and adds the next byte, so the
// order of bytes counts, not just their total. The bytes 1, 2 give 1, then 0x8000 after the
// rotation, then 0x8002. Zero bytes are not neutral either, since they still rotate the sum, so
// the length must match between two sums that are compared.
uint16_t Refs3VerifyChecksum(const uint8_t* data, uint32_t length) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        // The shift is done in int, and the cast drops what lies above bit 15, leaving the old
        // lowest bit at the top.
        sum = uint16_t((sum >> 1) | (sum << 15));
        sum = uint16_t(sum + data[i]);
    }
    return sum;
}

// Frees an array the joiner still holds, so a join that stops halfway leaves nothing behind.
Refs3UpcaseJoiner::~Refs3UpcaseJoiner() {
    if (m_data != nullptr) {
        m_mm->Free(m_data);
    }
}

// Takes one row at a time: key 0 is skipped, key 1 carries the entry count and allocates the
// array, and higher keys append their bytes. Slices are placed in call order, not by key, so the
// caller must pass them in ascending order without gaps, with row 1 before the slices.
Result Refs3UpcaseJoiner::Add(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                              uint32_t dataLength) {
    if (key == nullptr || keyLength < 4 || (data == nullptr && dataLength != 0)) {
        return api::kNtDiskCorrupt;
    }
    const uint32_t index = Le32(key);
    if (index == 0) {
        return api::kOk;
    }
    if (index == 1) {
        // A second count row would replace an array that is already being filled, so it is treated
        // as corruption.
        if (m_data != nullptr || dataLength < 4) {
            return api::kNtDiskCorrupt;
        }
        const uint32_t count = Le32(data);
        // The count comes from disk and sets the allocation size, so it is bounded before it is
        // used.
        if (count == 0 || count > kMaxEntries) {
            return api::kNtDiskCorrupt;
        }
        m_data = static_cast<uint16_t*>(m_mm->Malloc(size_t{count} * 2, api::kMallocZero));
        if (m_data == nullptr) {
            return api::kErrNoMemory;
        }
        std::memset(m_data, 0, size_t{count} * 2);
        m_count = count;
        return api::kOk;
    }
    // The count is in 16-bit entries and the fill position in bytes, hence the factor of two.
    // Since the position never passes the end, the subtraction cannot wrap. With 4 entries and 6
    // bytes filled, a slice of 2 bytes still fits and one of 3 is corrupt.
    if (m_data == nullptr || dataLength > uint64_t{m_count} * 2 - m_filled) {
        return api::kNtDiskCorrupt;
    }
    // Appends at a byte offset, because a slice may end in the middle of a 16-bit entry and the
    // next one then completes it.
    std::memcpy(reinterpret_cast<uint8_t*>(m_data) + m_filled, data, dataLength);
    m_filled += dataLength;
    ++m_slices;
    return api::kOk;
}

// Add already refuses too many bytes; this catches too few, which would otherwise leave zero
// entries at the end of the table. Call it once the last slice is in and before the array is
// taken.
Result Refs3UpcaseJoiner::Finish() {
    if (m_data == nullptr || m_slices == 0 || m_filled != uint64_t{m_count} * 2) {
        return api::kNtDiskCorrupt;
    }
    return api::kOk;
}

TIER_MEDIA_TYPE CFileSystemRefs::GetStorageTierForRange(CmsTransactionCore* core,
                                                        const RANGE& range) const {
    // Without any mapping the default tier answers for the whole volume, and no lookup is made.
    if (m_tierMap == nullptr || m_tierMap->IsEmpty()) {
        return m_defaultTier;
    }
    uint64_t value = 0;
    RANGE found = {};
    // A range without a mapping and a mapping whose value is 0 are handled alike: both fall back
    // to the default tier.
    if (!m_tierMap->FindMappedValueInternal(core, range, &found, false, nullptr, nullptr, &value,
                                            false) ||
        value == 0) {
        return m_defaultTier;
    }
    return TIER_MEDIA_TYPE(value);
}

// Returns to a single hard disk tier. The map is emptied but kept, which is what lets
// InitializeStorageTier add its one entry for the whole volume afterwards.
void CFileSystemRefs::ResetStorageTier() {
    if (m_tierMap != nullptr) {
        m_tierMap->DeleteAll();
    }
    m_defaultTier = TierMediaHdd;
    m_alternateTier = TierMediaHdd;
    m_metadataTier = TierMediaHdd;
    m_tierCount = 1;
}

// Can be called again: the search strategy is created on the first call and reused, while its
// hints, the tier map and the tier members start afresh.
Result CFileSystemRefs::InitializeStorageTier(CmsTrCtx* ctx) {
    ResetStorageTier();
    if (m_tieringStrategy == nullptr) {
        m_tieringStrategy = new (m_pMM) CmsTieringSearchStrategy(m_pMM);
        if (m_tieringStrategy == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
    }
    Result lock = m_tieringStrategy->InitializeLock();
    if (lock != api::kOk) {
        return REFS_ERROR(m_pLog, lock, kSource);
    }
    m_tieringStrategy->ResetHinting();
    // One entry covers the volume from cluster 0 through m_clusterCount clusters, so lookups
    // inside the volume find a mapping. The entry is added under the caller's transaction context.
    if (m_tierMap != nullptr && m_tierMap->IsEmpty()) {
        const SmsRangeMapEntry entry = {0, m_clusterCount, TierMediaHdd};
        const Result status = m_tierMap->AddEntry(ctx, entry);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    ClearVolumeOptions(kOptionTierMover);
    // The reset above left the tier count at 1, and trim across tiers needs at least two.
    if (m_tierCount < 2) {
        ClearVolumeOptions(kOptionTrim);
    }
    return api::kOk;
}

// A schema without a property definition is reported as if it were absent, so callers can read its
// properties after kOk. On failure the output is null.
Result CFileSystemRefs::LookupSchema(uint32_t schemaId, const SmsSchemaAndProperty** schema) const {
    *schema = m_schemaTable != nullptr ? m_schemaTable->Find(schemaId) : nullptr;
    if (*schema == nullptr || Refs3PropertyOf(*schema) == nullptr) {
        *schema = nullptr;
        return api::kNtInvalidParameter;
    }
    return api::kOk;
}

// Gives the page size of a table in clusters, at least 1 and at most m_clustersPerMetadataPage.
// With 4096-byte clusters and 16384-byte metadata pages, a schema of default size gives 1 cluster
// for a single table and 4 for a pair.
uint32_t CFileSystemRefs::TableClustersPerPage(const SmsSchemaAndProperty* schema,
                                               bool failover) const {
    const SmsPropertyDef* def = Refs3PropertyOf(schema);
    uint32_t bytes = def != nullptr ? def->PageSize : 0;
    // The volume's own size (as asked, or as registration wrote it): a
    // single table takes the smaller of cluster and page, a pair the larger.
    if (bytes == kRefs3SchemaPageSizeDefault || bytes == m_metadataPageSize || bytes == 0) {
        bytes = failover ? std::max(m_clusterSize, m_metadataPageSize)
                         : std::min(m_clusterSize, m_metadataPageSize);
    }
    const uint32_t clusters = bytes >> m_clusterShift;
    // A page smaller than a cluster shifts down to 0 but still occupies one: 16384 bytes on
    // 65536-byte clusters gives 0, raised to 1.
    return clusters == 0 ? 1 : std::min(clusters, m_clustersPerMetadataPage);
}

// Allocates one page of 1 to 4 clusters, which need not be adjacent, and lists each cluster in the
// tuple. On failure the tuple is all zero.
Result CFileSystemRefs::AllocateTablePage(CmsTrCtx* ctx, uint32_t clusters, LcnTuple* tuple) {
    *tuple = LcnTuple{};
    if (m_mediumAllocator == nullptr || clusters == 0 || clusters > 4) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    RANGE runs[kRefs3MaxAllocationRuns] = {};
    uint64_t hint = 0;
    const Result status = m_mediumAllocator->AllocateLcns(
        ctx, runs, RANGE{0, clusters}, kRefs3AllocMetadata, m_metadataTier, &hint);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    uint32_t at = 0;
    // Flattens the runs into single cluster numbers: a run of 2 at 100 and one of 2 at 200 become
    // 100, 101, 200, 201. Unused runs have length 0 and add nothing.
    for (const RANGE& run : runs) {
        for (uint64_t c = 0; c < run.Length && at < 4; ++c) {
            tuple->Lcn[at++] = run.Start + c;
        }
    }
    // Whatever came back must be the whole page (never cluster 0).
    if (at != clusters || tuple->Lcn[0] == 0) {
        // A partial allocation goes back at once, since the caller gets only an error and no
        // cluster numbers to free.
        m_mediumAllocator->FreeLcns(ctx, runs, kRefs3MaxAllocationRuns, 0, nullptr, nullptr);
        *tuple = LcnTuple{};
        return REFS_ERROR(m_pLog, api::kNtDiskFull, kSource);
    }
    return api::kOk;
}

// Yields the table object without its index; the caller still has to run CreateIndex or the pair's
// own initialisation. When opening, data receives what the object table returns for the record,
// and the caller frees it whether or not the call succeeds.
Result CFileSystemRefs::ProduceVolumeTable(CmsTrCtx* ctx, const SmsSchemaAndProperty* schema,
                                           uint64_t tableId, uint32_t clusters, bool open,
                                           CmsBPlusTable** table, CmsData* data) {
    *table = nullptr;
    if (open) {
        if (m_objectTable == nullptr) {
            return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
        }
        // Aligned to 8 because the raw bytes are read as a structure through the cast below.
        alignas(8) uint8_t root[kRefs3CheckpointReferenceLength] = {};
        SmsTopLevelAction* action = nullptr;
        // The lookup runs in a top-level action of its own, which is ended and released on either
        // outcome before the status is examined.
        Result status = ctx->BeginTopLevelAction(false, &action);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
        status = m_objectTable->GetObjectRecordOfIdentifier(
            ctx, tableId, reinterpret_cast<LcnWithChecksum*>(root), sizeof(root), nullptr, data);
        if (status == api::kOk) {
            ctx->CommitTopLevelAction(action);
            ctx->ReleaseTopLevelAction(action);
        } else {
            ctx->AbortTopLevelAction(action);
            ctx->ReleaseTopLevelAction(action);
        }
        // Passed on without an error being logged, because absence can be a normal answer:
        // InitializeReparseIndexTable creates the table when it sees this status.
        if (status == api::kNtNotFound) {
            return status;
        }
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
        *table = ProduceBTableObject(schema, reinterpret_cast<LcnWithChecksum*>(root), nullptr,
                                     clusters, true);
        if (*table == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        return api::kOk;
    }
    LcnTuple tuple{};
    Result status = AllocateTablePage(ctx, clusters, &tuple);
    if (status != api::kOk) {
        return status;
    }
    *table = ProduceBTableObject(schema, nullptr, &tuple, clusters, true);
    if (*table == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    // Aborting the creation drops the new table.
    SmsUndoRecord* undo = ctx->AllocateUndo(*table, kRefs3UndoCreateTable, 0, 0);
    if (undo == nullptr) {
        (*table)->Release();
        *table = nullptr;
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    ctx->FormatUndoRecord(undo, nullptr, nullptr);
    return api::kOk;
}

// Makes a single table inside one top-level action, so the page allocation, the undo record and
// the index creation are committed or aborted together. The output stays null unless everything
// succeeded.
Result CFileSystemRefs::CreateDurableTableObject(CmsBPlusTable** table, CmsTrCtx* ctx,
                                                 uint64_t tableId, uint32_t schemaId, bool open,
                                                 bool) {
    if (table == nullptr || ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    *table = nullptr;
    const SmsSchemaAndProperty* schema = nullptr;
    Result status = LookupSchema(schemaId, &schema);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    const uint32_t clusters = TableClustersPerPage(schema, false);
    SmsTopLevelAction* action = nullptr;
    status = ctx->BeginTopLevelAction(false, &action);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    CmsBPlusTable* made = nullptr;
    CmsData data;
    status = ProduceVolumeTable(ctx, schema, tableId, clusters, open, &made, &data);
    if (status == api::kOk) {
        const SmsBigIdentifier id = {0, tableId};
        // Only an existing table passes the record data read from the object table; a new one has
        // none. The data must therefore live until this call returns and is freed after it.
        status =
            made->CreateIndex(ctx, nullptr, &id, open, 0, nullptr, false, open ? &data : nullptr);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
            // The table is taken out of the checkpoint before its reference is dropped, so that
            // the checkpoint does not keep a table that is going away. Caching is undone only for
            // an opened table.
            RemoveTableFromCheckpoint(made);
            if (open) {
                made->UninitializeCaching(made);
            }
            made->Release();
            made = nullptr;
        }
    }
    data.Free(m_pMM);
    if (status != api::kOk) {
        ctx->AbortTopLevelAction(action);
        ctx->ReleaseTopLevelAction(action);
        return status;
    }
    ctx->CommitTopLevelAction(action);
    ctx->ReleaseTopLevelAction(action);
    *table = made;
    return api::kOk;
}

// Builds the two copies separately and joins them in one wrapper. Both use the same schema and
// page size, and both must be found or created: if either fails, the pair fails. kNtNotFound comes
// back unchanged so the caller can choose to create the pair.
Result CFileSystemRefs::CreateDurableFailoverTableObject(CmsFailoverBPlusTable** pair,
                                                         CmsTrCtx* ctx, uint64_t firstId,
                                                         uint64_t secondId, uint32_t schemaId,
                                                         bool open) {
    if (pair == nullptr || ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    *pair = nullptr;
    const SmsSchemaAndProperty* schema = nullptr;
    Result status = LookupSchema(schemaId, &schema);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    const uint32_t clusters = TableClustersPerPage(schema, true);
    auto* wrapper = new (m_pMM) CmsFailoverBPlusTable(m_pMM, this);
    if (wrapper == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    CmsBPlusTable* copies[2] = {};
    const uint64_t ids[2] = {firstId, secondId};
    // Stops at the first failure, leaving the second slot null. Each copy's record data is freed
    // within its own pass, as the wrapper initialises the tables without it.
    for (uint32_t i = 0; i < 2 && status == api::kOk; ++i) {
        CmsData data;
        status = ProduceVolumeTable(ctx, schema, ids[i], clusters, open, &copies[i], &data);
        data.Free(m_pMM);
    }
    if (status == api::kOk) {
        wrapper->SetCopies(copies[0], copies[1], SmsBigIdentifier{0, firstId},
                           SmsBigIdentifier{0, secondId});
        wrapper->SetPropertyDef(copies[0]->PropertyDef());
    }
    // Drops this function's references on success and failure alike; from here on the copies are
    // reached through the wrapper only.
    for (CmsBPlusTable* copy : copies) {
        if (copy != nullptr) {
            copy->Release();
        }
    }
    if (status == api::kOk) {
        status = wrapper->InitializeTablesWithCaching(ctx, open, m_metadataTier);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
            // Undone in reverse: out of the checkpoint, then caching off, then the last release
            // below.
            RemoveTableFromCheckpoint(wrapper);
            wrapper->UninitializeCaching(nullptr);
        }
    }
    if (status != api::kOk) {
        wrapper->Release();
        return status;
    }
    *pair = wrapper;
    return api::kOk;
}

// Makes a table embedded in a row of the parent, found by the key. A child that is not self-rooted
// is tied to the parent's top table and uses its allocator; a self-rooted one has no owner and
// gets a null allocator.
Result CFileSystemRefs::CreateDurableChildTable(CmsBPlusTable** table, CmsTrCtx* ctx,
                                                CmsBPlusTable* parent, const void* key,
                                                uint32_t keyLength,
                                                const SmsSchemaAndProperty* properties, bool open,
                                                bool selfRooted) {
    if (table == nullptr || ctx == nullptr || parent == nullptr || key == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    *table = nullptr;
    if (properties == nullptr) {
        // The two kinds of child have different default schemas; a caller that passes properties
        // skips the lookup.
        const Result status =
            LookupSchema(selfRooted ? m_schemaSelfRootedChild : m_schemaRootedChild, &properties);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    SmsTopLevelAction* action = nullptr;
    Result status = ctx->BeginTopLevelAction(false, &action);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    const CmsKey rowKey{uint16_t(keyLength), static_cast<const uint8_t*>(key)};
    CmsBPlusTable* owner = selfRooted ? nullptr : parent->TopTable();
    CmsBPlusTable* child = ProduceEmbeddedBTable(properties, parent, rowKey, owner, open, !open);
    if (child == nullptr) {
        ctx->AbortTopLevelAction(action);
        ctx->ReleaseTopLevelAction(action);
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    // Only a new child with an owner gets an undo record here. Opening changes nothing that would
    // have to be undone.
    if (!open && !selfRooted) {
        SmsUndoRecord* undo = ctx->AllocateUndo(child, kRefs3UndoCreateTable, 0, 0);
        if (undo == nullptr) {
            status = api::kErrNoMemory;
        } else {
            ctx->FormatUndoRecord(undo, nullptr, nullptr);
        }
    }
    if (status == api::kOk) {
        CmsAllocatorBase* allocator = owner != nullptr ? owner->Allocator() : nullptr;
        status = child->CreateIndex(ctx, allocator, nullptr, open, 0, nullptr, false, nullptr);
    }
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, kSource);
        ctx->AbortTopLevelAction(action);
        ctx->ReleaseTopLevelAction(action);
        // The child is released after the abort, since the undo record refers to it.
        if (open) {
            child->UninitializeCaching(child);
        }
        child->Release();
        return status;
    }
    ctx->CommitTopLevelAction(action);
    ctx->ReleaseTopLevelAction(action);
    *table = child;
    return api::kOk;
}

// Reserves the log and its control clusters on a new volume and records where they are.
// clusterCount decides only the log's length; placement is left to the allocator and the media
// type.
Result CFileSystemRefs::PrePopulateLog(CmsTrCtx* ctx, uint64_t clusterCount,
                                       TIER_MEDIA_TYPE media) {
    if (ctx == nullptr || m_mediumAllocator == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    const uint64_t length = Refs3NewLogClusters(clusterCount, m_regionGranularity);
    RANGE runs[kRefs3MaxAllocationRuns] = {};
    uint64_t hint = 0;
    Result status = m_mediumAllocator->AllocateLcns(
        ctx, runs, RANGE{0, length},
        kRefs3AllocMetadata | kRefs3AllocContiguous | kRefs3AllocNoTranslate, media, &hint);
    // The log is one run of the whole length, or there is none.
    if (status == api::kOk && (runs[0].Length != length || runs[1].Length != 0)) {
        m_mediumAllocator->FreeLcns(ctx, runs, kRefs3MaxAllocationRuns, 0, nullptr, nullptr);
        status = api::kNtDiskFull;
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status == api::kNtDiskFull ? api::kNtDiskFull : status, kSource);
    }
    m_logStart = runs[0].Start;
    m_logLength = length;
    m_logEnd = m_logStart + length;
    if (m_container != nullptr) {
        // The log is addressed by real cluster numbers kept in members, so the containers under it
        // must not be moved afterwards. The control clusters below get the same treatment.
        status = m_container->SetContainersInRealRangeStationary(ctx, runs[0]);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    // Each control cluster is a separate allocation of one cluster, so they can land apart from
    // the log and from each other.
    for (uint64_t& control : m_logControl) {
        RANGE one[kRefs3MaxAllocationRuns] = {};
        status = m_mediumAllocator->AllocateLcns(
            ctx, one, RANGE{0, 1}, kRefs3AllocMetadata | kRefs3AllocNoTranslate, media, &hint);
        if (status == api::kOk && one[0].Length != 1) {
            status = api::kNtDiskFull;
        }
        if (status == api::kOk && m_container != nullptr) {
            status = m_container->SetContainersInRealRangeStationary(ctx, one[0]);
        }
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
        control = one[0].Start;
    }
    return api::kOk;
}

// Writes the same structure that Refs3ParseLogfileInformation reads, so a row produced here can be
// loaded back. The buffer must hold all 48 bytes.
void CFileSystemRefs::GetLogfileInformation(uint8_t row[48]) const {
    const SmsLogfileInformation info = {m_logStart,      m_logEnd,        m_logLength,
                                        m_logControl[0], m_logControl[1], m_logSequence};
    std::memcpy(row, &info, sizeof(info));
}

Result CFileSystemRefs::LoadLogfileInformation(const uint8_t* row, uint32_t length) {
    SmsLogfileInformation info{};
    const Result status = Refs3ParseLogfileInformation(row, length, m_clusterCount, &info);
    if (status == api::kNtNotFound) {
        // A missing or short row leaves the values as they are.
        return api::kOk;
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // The members are assigned only after the whole row has passed, so a corrupt row cannot leave
    // a mix of old and new log positions.
    m_logStart = info.LogStart;
    m_logEnd = info.LogEnd;
    m_logLength = info.LogLength;
    m_logControl[0] = info.ControlFirst;
    m_logControl[1] = info.ControlSecond;
    m_logSequence = info.CheckpointSequence;
    return api::kOk;
}

namespace {

// Rows of the volume tables by integer key, meta tables or not.
Result FindRowByKey(CmsTrCtx* ctx, CmsTable* table, const void* key, uint32_t keyLength,
                    CmsRowWithBuffer* out) {
    const CmsKey k{keyLength, static_cast<const uint8_t*>(key)};
    return table->FindRow(ctx, &k, out, 0);
}

// Meta tables have their own insert and update calls, so the choice is made here and in
// UpdateRowByKey rather than by each caller. Lookups need no such split.
Result InsertRowByKey(CmsTrCtx* ctx, CmsTable* table, const void* key, uint32_t keyLength,
                      const void* data, uint32_t length) {
    const CmsRow row(key, keyLength, data, length);
    if (table->IsMetaTable()) {
        return table->InsertMetaRow(ctx, &row, 0, 0, nullptr, nullptr);
    }
    return table->AddToIndex(ctx, &row, 0, 0, nullptr, nullptr, nullptr, 0);
}

Result UpdateRowByKey(CmsTrCtx* ctx, CmsTable* table, const void* key, uint32_t keyLength,
                      const void* data, uint32_t length) {
    const CmsRow row(key, keyLength, data, length);
    if (table->IsMetaTable()) {
        return table->UpdateMetaRow(ctx, &row);
    }
    return table->UpdateInIndex(ctx, &row);
}

// Takes the pointer by reference and clears it, so a second call does nothing. Caching must end
// before the reference is dropped, while the pair still exists.
void ReleasePair(CmsFailoverBPlusTable*& pair) {
    if (pair != nullptr) {
        pair->UninitializeCaching(nullptr);
        pair->Release();
        pair = nullptr;
    }
}

// The first copy has the higher id, 8, and the second has 7; the order decides which one becomes
// copy 0 of the pair.
constexpr uint32_t kUpcaseFirstId = 8;
constexpr uint32_t kUpcaseSecondId = 7;
constexpr uint32_t kUpcaseSchema = 0xE090;
constexpr uint32_t kVolumeInfoSchema = 0x150;
constexpr uint64_t kVolumeInfoFirstId = 0x500;
constexpr uint64_t kVolumeInfoSecondId = 0x501;
constexpr uint64_t kReparseFirstId = 0x540;
constexpr uint64_t kReparseSecondId = 0x541;
constexpr uint32_t kReparseSchema = 0x160;
constexpr uint64_t kLabelRow = 0x510;
constexpr uint64_t kInfoRow = 0x520;
// Equal to kReparseFirstId without a clash: this is a row key inside the volume info table, the
// other is a table id.
constexpr uint64_t kVerifyRow = 0x540;
// Both the least length accepted when the record is read and the exact length written back.
constexpr uint32_t kInfoBytes = 448;
// 65534 bytes are 32767 UTF-16 units, so the unit count fits the 16-bit label length.
constexpr uint32_t kMaxLabelBytes = 0xFFFE;

}  // namespace

// Either joins the up-case table from the volume's rows or generates one and writes it out. In
// both cases the result is kept in memory, so the pair is closed again before returning.
Result CFileSystemRefs::InitializeUpcaseTable(CmsTrCtx* ctx, bool open) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    CmsFailoverBPlusTable* pair = nullptr;
    Result status = CreateDurableFailoverTableObject(&pair, ctx, kUpcaseFirstId, kUpcaseSecondId,
                                                     kUpcaseSchema, open);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    CmsRowWithBuffer* row = nullptr;
    status = ctx->PopRow(&row);
    if (status != api::kOk) {
        ReleasePair(pair);
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (open) {
        Refs3UpcaseJoiner joiner(m_pMM);
        // Rows 1, 2, ... in key order; the slices end at the first key
        // missing, and must then fill the table exactly.
        const uint32_t most = 2 + Refs3UpcaseJoiner::kMaxEntries * 2;
        for (uint32_t key = 1; key < most && status == api::kOk; ++key) {
            status = FindRowByKey(ctx, pair, &key, 4, row);
            if (status == api::kNtNotFound) {
                // Without row 1 there is no entry count and so no table. A gap at any later key
                // simply ends the slices, and Finish then decides whether enough bytes arrived.
                status = key == 1 ? api::kNtDiskCorrupt : api::kOk;
                break;
            }
            if (status == api::kOk) {
                status = joiner.Add(row->Row.Key.Data, row->Row.Key.Length, row->Row.Value,
                                    row->Row.ValueLength);
            }
        }
        if (status == api::kOk) {
            status = joiner.Finish();
        }
        if (status == api::kOk) {
            // The old array is replaced only after the new one is complete. From Take onwards the
            // volume owns the new array, and m_upcase points to the same memory.
            m_pMM->Free(m_upcaseData);
            m_upcaseCount = joiner.Count();
            m_upcaseData = joiner.Take();
            m_upcase = m_upcaseData;
            SetVolumeOptions(kOptionUpcaseLoaded);
            status = ctx->Commit();
        } else {
            REFS_ERROR(m_pLog, status, kSource);
            ctx->Abort();
        }
    } else {
        const uint32_t count = Refs3UpcaseJoiner::kMaxEntries;
        auto* table = static_cast<uint16_t*>(m_pMM->Malloc(size_t{count} * 2, api::kMallocZero));
        if (table == nullptr) {
            status = api::kErrNoMemory;
        } else {
            std::memset(table, 0, size_t{count} * 2);
            CreateUpCaseVista(table);
            const uint32_t zero = 0;
            const uint32_t one = 1;
            // Row 0 is a name of 12 characters without a terminator, which the joiner skips on
            // reading; row 1 is the entry count; data starts at row 2.
            status = InsertRowByKey(ctx, pair, &zero, 4, "Upcase Table", 12);
            if (status == api::kOk) {
                status = InsertRowByKey(ctx, pair, &one, 4, &count, 4);
            }
            // A slice is a twelfth of a cluster, so several rows fit in a page. With 4096-byte
            // clusters that is 341 bytes: a table of 131072 bytes takes 385 rows, the last with
            // 128 bytes. The odd size splits entries between rows, which is why the joiner works
            // in bytes.
            const uint32_t slice = m_clusterSize / 12;
            const auto* bytes = reinterpret_cast<const uint8_t*>(table);
            uint32_t key = 2;
            for (uint32_t at = 0; status == api::kOk && at < count * 2; at += slice, ++key) {
                status =
                    InsertRowByKey(ctx, pair, &key, 4, bytes + at, std::min(slice, count * 2 - at));
            }
            if (status == api::kOk) {
                m_pMM->Free(m_upcaseData);
                m_upcaseData = table;
                m_upcaseCount = count;
                m_upcase = m_upcaseData;
                // Ownership has moved to the member, so clearing the local keeps the Free below
                // from releasing the array now in use.
                table = nullptr;
                status = ctx->Commit();
            }
            if (status == api::kOk) {
                status = pair->UpdateTree(ctx, nullptr, 0, nullptr, nullptr);
            }
            m_pMM->Free(table);
        }
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    ctx->PushRow(row);
    ReleasePair(pair);
    return status;
}

// Takes over the caller's reference and closes the pair held before. Passing the pair already held
// must do nothing, or it would be released while still stored.
void CFileSystemRefs::SetVolumeInfoTable(CmsFailoverBPlusTable* pair) {
    if (m_volumeInfoTable != pair) {
        ReleasePair(m_volumeInfoTable);
        m_volumeInfoTable = pair;
    }
}

void CFileSystemRefs::ReleaseVolumeTables() {
    ReleasePair(m_volumeInfoTable);
    ReleasePair(m_reparseIndexTable);
}

// Opens the volume info pair if needed, reports the volume flags, brings the stored version up to
// date and loads the label. A pair already held is reused, so calling again does not open it
// twice.
Result CFileSystemRefs::InitializeVolumeInfoTable(CmsTrCtx* ctx, uint32_t* volumeFlags) {
    if (volumeFlags != nullptr) {
        *volumeFlags = 0;
    }
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    Result status = api::kOk;
    if (m_volumeInfoTable == nullptr) {
        status = CreateDurableFailoverTableObject(&m_volumeInfoTable, ctx, kVolumeInfoFirstId,
                                                  kVolumeInfoSecondId, kVolumeInfoSchema, true);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    uint8_t info[kInfoBytes];
    status = GetRefsInfo(ctx, info);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    uint32_t flags = 0;
    // The flags are 4 bytes at offset 132 of the record. They are handed out before the version
    // update, so the caller has them even if that write fails.
    std::memcpy(&flags, info + 132, 4);
    if (volumeFlags != nullptr) {
        *volumeFlags = flags;
    }
    // Bytes 128 and 129 hold the major and minor version. The whole record is written back with
    // just these two changed, and a read-only mount leaves the volume's values alone.
    if ((info[128] != m_majorVersion || info[129] != m_minorVersion) && !WritesForbidden()) {
        info[128] = m_majorVersion;
        info[129] = m_minorVersion;
        status = SetRefsInfo(ctx, info, true);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    if (m_label == nullptr) {
        CmsRowWithBuffer* row = nullptr;
        status = ctx->PopRow(&row);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
        const uint64_t key = kLabelRow;
        status = FindRowByKey(ctx, m_volumeInfoTable, &key, 8, row);
        if (status == api::kOk) {
            const uint32_t bytes = row->Row.ValueLength;
            if (bytes > kMaxLabelBytes) {
                status = api::kNtDiskCorrupt;
            } else if (bytes >= 2) {
                // An odd trailing byte is dropped: 9 bytes give 4 units, stored in 5 with the
                // terminator. A row of 0 or 1 bytes leaves the label unset, just as a missing row
                // does.
                const uint32_t units = bytes / 2;
                m_label =
                    static_cast<uint16_t*>(m_pMM->Malloc(size_t{units + 1} * 2, api::kMallocZero));
                if (m_label == nullptr) {
                    status = api::kErrNoMemory;
                } else {
                    std::memcpy(m_label, row->Row.Value, size_t{units} * 2);
                    m_label[units] = 0;
                    m_labelLength = uint16_t(units);
                }
            }
        } else if (status == api::kNtNotFound) {
            status = api::kOk;
        }
        ctx->PushRow(row);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    return api::kOk;
}

// Copies the first 448 bytes of the record, so the caller's buffer must hold that many. It is
// written only on success; a longer row is accepted and its tail ignored.
Result CFileSystemRefs::GetRefsInfo(CmsTrCtx* ctx, uint8_t* record) {
    if (ctx == nullptr || record == nullptr || m_volumeInfoTable == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    CmsRowWithBuffer* row = nullptr;
    Result status = ctx->PopRow(&row);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    const uint64_t key = kInfoRow;
    status = FindRowByKey(ctx, m_volumeInfoTable, &key, 8, row);
    if (status == api::kOk && row->Row.ValueLength < kInfoBytes) {
        // A record too short for these fields is reported as the wrong kind of volume, not as
        // corruption.
        status = api::kNtWrongVolume;
    }
    if (status == api::kOk) {
        std::memcpy(record, row->Row.Value, kInfoBytes);
    }
    ctx->PushRow(row);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// With commit false the update stays in the caller's transaction, to be committed or aborted
// there.
Result CFileSystemRefs::SetRefsInfo(CmsTrCtx* ctx, const uint8_t* record, bool commit) {
    if (ctx == nullptr || record == nullptr || m_volumeInfoTable == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (WritesForbidden()) {
        return REFS_ERROR(m_pLog, api::kErrReadOnly, kSource);
    }
    const uint64_t key = kInfoRow;
    Result status = UpdateRowByKey(ctx, m_volumeInfoTable, &key, 8, record, kInfoBytes);
    if (status == api::kOk && commit) {
        // The row change is committed first, then the tree is updated, and the second commit
        // covers what that update did under the same context. A failure at one step skips the
        // rest.
        status = ctx->Commit();
        if (status == api::kOk) {
            status = m_volumeInfoTable->UpdateTree(ctx, nullptr, 0, nullptr, nullptr);
        }
        if (status == api::kOk) {
            status = ctx->Commit();
        }
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Does nothing if the pair is already open. Otherwise it tries to open the existing pair and
// creates one only when that reports kNtNotFound; other errors are returned.
Result CFileSystemRefs::InitializeReparseIndexTable(CmsTrCtx* ctx, bool) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (m_reparseIndexTable != nullptr) {
        return api::kOk;
    }
    Result status = CreateDurableFailoverTableObject(&m_reparseIndexTable, ctx, kReparseFirstId,
                                                     kReparseSecondId, kReparseSchema, true);
    if (status == api::kNtNotFound) {
        // A read-only mount goes on without the table.
        if (WritesForbidden()) {
            // The member stays null here although the result is kOk, so code that uses the reparse
            // index must check for it.
            return api::kOk;
        }
        status = CreateDurableFailoverTableObject(&m_reparseIndexTable, ctx, kReparseFirstId,
                                                  kReparseSecondId, kReparseSchema, false);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // The reparse index file comes with the file system's directories.
    status = ctx->Commit();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Reads where the verify block lies and, on a writable mount, fills it with the current volume
// info record and keeps a checksum of it. InitializeVolumeInfoTable should run first: it opens the
// pair and may change the version bytes copied here. A missing row is an error.
Result CFileSystemRefs::InitVerifyBlock(CmsTrCtx* ctx) {
    if (ctx == nullptr || m_volumeInfoTable == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    CmsRowWithBuffer* row = nullptr;
    Result status = ctx->PopRow(&row);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    const uint64_t key = kVerifyRow;
    // The pair reads its first copy while that copy is sound.
    status = FindRowByKey(ctx, m_volumeInfoTable, &key, 8, row);
    uint64_t first = 0;
    uint32_t count = 0;
    if (status == api::kOk) {
        // The row comes from disk: a small range inside the volume.
        status = Refs3CheckVerifyBlockRow(row->Row.Value, row->Row.ValueLength, m_clusterCount,
                                          &first, &count);
    }
    ctx->PushRow(row);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // Set before the read-only check, so a read-only mount also knows the range, though it leaves
    // the checksum unset and writes nothing.
    m_verifyCluster = first;
    m_verifyCount = count;
    if (WritesForbidden()) {
        return api::kOk;
    }
    // The count was limited by the row check, which also bounds this allocation. Two clusters of
    // 4096 bytes give 8192.
    const uint32_t bytes = count << m_clusterShift;
    auto* block = static_cast<uint8_t*>(m_pMM->Malloc(bytes, api::kMallocZero));
    if (block == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    std::memset(block, 0, bytes);
    status = GetRefsInfo(ctx, block);
    if (status == api::kOk) {
        // Covers the 448 record bytes only, not the zeros that fill the rest of the block, so a
        // later comparison must use the same length.
        m_verifyChecksum = Refs3VerifyChecksum(block, kInfoBytes);
        // Turns the cluster number into a byte offset; it is widened to 64 bits because volumes
        // exceed 4 GiB. Cluster 100 with 4096-byte clusters lies at 409600.
        uint64_t offset = first << m_clusterShift;
        status = ReadWriteBytes(offset, bytes, block, RwCmdWrite);
    }
    m_pMM->Free(block);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

}  // namespace VOZD
