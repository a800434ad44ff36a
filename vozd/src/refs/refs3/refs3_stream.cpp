// Streams: creation and opening, the lookup of a cluster with its caches,
// sizes in the root data and the abort splice of a run.
#include "vozd/src/refs/refs3/refs3_stream.h"

#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";

// Composite flag words of a stream's extent table: a new table, an opened
// one, and the parent row already there.
constexpr uint32_t kStreamCompositeCreate = 0x2;
constexpr uint32_t kStreamCompositeOpen = 0x12;
constexpr uint32_t kStreamCompositeRowExists = 0x8;

api::IBaseLog* LogOf(const CFileSystemRefs* volume) {
    return volume != nullptr ? volume->GetLog() : nullptr;
}

// The 12-byte key {cluster, 1} that finds the run holding a cluster.
struct LookupKey {
    // Key() hands out a pointer into this array, so the LookupKey has to outlive the CmsKey made
    // from it. LookupInTable keeps both as locals because it searches twice with the same key.
    uint8_t Bytes[kRefs3RunKeyLength];
    explicit LookupKey(uint64_t cluster) {
        const uint32_t one = 1;
        std::memcpy(Bytes, &cluster, 8);
        std::memcpy(Bytes + 8, &one, 4);
    }
    CmsKey Key() const { return CmsKey{kRefs3RunKeyLength, Bytes}; }
};

// A pooled lookup stack given back on every path.
class PooledStack {
public:
    // Popping can fail, so status() must be checked before get() or Clean() is used; the
    // destructor copes with a failed pop by testing m_stack.
    explicit PooledStack(CmsTrCtx* ctx) : m_ctx(ctx) { m_status = ctx->PopLookupStack(&m_stack); }
    ~PooledStack() {
        if (m_stack != nullptr) {
            m_ctx->CleanupLookupStack(m_stack);
            m_ctx->PushLookupStack(m_stack);
        }
    }
    // A copy would push the same stack back to the pool twice.
    PooledStack(const PooledStack&) = delete;
    PooledStack& operator=(const PooledStack&) = delete;
    Result status() const { return m_status; }
    SmsLookupStack* get() const { return m_stack; }
    // Empties the stack but keeps it out of the pool, so one holder can run a second search with
    // it.
    void Clean() { m_ctx->CleanupLookupStack(m_stack); }

private:
    CmsTrCtx* m_ctx;
    SmsLookupStack* m_stack = nullptr;
    Result m_status;
};

// A view into the row's own bytes, with no check. Callers run Refs3RunIsWellFormed on the row
// first, and the view lasts no longer than the pin that holds the row.
const SmsRun* RunOf(const CmsRow& row) {
    return reinterpret_cast<const SmsRun*>(row.Value);
}

}  // namespace

// ---- run accessors ----

uint32_t Refs3RunChecksumBytes(const CFileSystemRefs* volume, uint8_t kind, uint64_t clusters) {
    // Zero means that no checksums are due, and it is also the answer for a missing volume or a
    // kind outside the table.
    if (volume == nullptr || kind == kRefs3ChecksumNone || kind >= kRefs3ChecksumRows) {
        return 0;
    }
    const uint64_t bytes = clusters << volume->GetClusterShift();
    // The first test catches lengths that need more than 32 bits, the second those whose high bits
    // the shift threw away. With 4 KiB clusters, 0x100000 clusters fail the first test. 2^52 + 1
    // clusters shift to just 4096 bytes, but shifting back gives 1, so the second test refuses
    // them. The all-ones answer matches no stored area, as a run's HeaderLength is far too small
    // for it.
    if (bytes > 0xFFFFFFFF || (bytes >> volume->GetClusterShift()) != clusters) {
        return ~uint32_t{0};
    }
    return StreamChecksumTable[kind].GetChecksumLength(volume, uint32_t(bytes));
}

namespace {

// Where a ghosted run's trailer starts: behind a full checksum area or an
// empty one, whichever makes the value length come out; 0 when neither.
uint32_t GhostTrailerOffset(const CFileSystemRefs* volume, const SmsRun& run,
                            uint32_t valueLength) {
    // A ghosted run counts its trailer in HeaderLength, so the header has to span the whole value.
    // An unghosted run may have a HeaderLength below the value length.
    if (!Refs3RunIsGhosted(run) || run.HeaderLength != valueLength) {
        return 0;
    }
    const uint8_t kind = Refs3RunChecksumKind(run.Flags);
    const uint32_t full =
        kind == kRefs3ChecksumNone ? 0 : Refs3RunChecksumBytes(volume, kind, run.ClusterCount);
    // The run does not say whether its checksum area is present, so both layouts are tried and the
    // lengths decide. With a full area of 40 bytes and 16 extra bytes, the value must be header +
    // 40 + trailer + 16 long for the first layout, or header + trailer + 16 for the second. If
    // both could fit, the full area wins.
    for (uint32_t area : {full, 0u}) {
        if (area > kRefs3RunMaxChecksumBytes) {
            continue;
        }
        const uint64_t at = sizeof(SmsRunHeader) + uint64_t{area};
        if (at + sizeof(SmsGhostTrailer) > valueLength) {
            continue;
        }
        uint32_t extra = 0;
        // The extra length sits 24 bytes into the trailer. The bound check above must come first,
        // because until it passes these bytes may lie outside the value.
        std::memcpy(&extra, reinterpret_cast<const uint8_t*>(&run) + at + 24, 4);
        if (at + sizeof(SmsGhostTrailer) + extra == valueLength) {
            return uint32_t(at);
        }
    }
    // Zero cannot be mistaken for an offset, since a trailer starts no earlier than the end of the
    // run header.
    return 0;
}

}  // namespace

// The pointer leads into the run's own bytes and lives as long as they do. It is null for a run
// that is not ghosted as well as for a ghosted one whose lengths do not add up.
const SmsGhostTrailer* Refs3RunGhostTrailer(const CFileSystemRefs* volume, const SmsRun& run,
                                            uint32_t valueLength) {
    const uint32_t at = GhostTrailerOffset(volume, run, valueLength);
    if (at == 0) {
        return nullptr;
    }
    return reinterpret_cast<const SmsGhostTrailer*>(reinterpret_cast<const uint8_t*>(&run) + at);
}

// For a ghosted run the area ends where the trailer starts, for others at HeaderLength. Zero
// stands for an empty area but also for a malformed run, so a caller that must tell them apart
// checks Refs3RunIsWellFormed first.
uint32_t Refs3RunChecksumAreaBytes(const CFileSystemRefs* volume, const SmsRun& run,
                                   uint32_t valueLength) {
    if (run.HeaderLength < sizeof(SmsRunHeader) || run.HeaderLength > valueLength) {
        return 0;
    }
    if (Refs3RunIsGhosted(run)) {
        const uint32_t at = GhostTrailerOffset(volume, run, valueLength);
        return at == 0 ? 0 : at - uint32_t(sizeof(SmsRunHeader));
    }
    return run.HeaderLength - uint32_t(sizeof(SmsRunHeader));
}

// The gate for bytes that come from a row: the lookup, cache and splice code reads run fields
// after this has passed. It proves that the header fits, the run is not empty, its end does not
// wrap, and the checksum area and ghost trailer fill exactly the lengths claimed.
bool Refs3RunIsWellFormed(const CFileSystemRefs* volume, const void* value, uint32_t length) {
    if (value == nullptr || length < sizeof(SmsRunHeader)) {
        return false;
    }
    SmsRun run;
    std::memcpy(static_cast<SmsRunHeader*>(&run), value, sizeof(SmsRunHeader));
    if (run.ClusterCount == 0 || run.HeaderLength < sizeof(SmsRunHeader) ||
        run.HeaderLength > length) {
        return false;
    }
    // Written as a subtraction so that the test itself cannot wrap. A run of 1 cluster starting at
    // 2^64 - 2 passes; one of 2 clusters there is refused. Refs3RunEnd depends on this.
    if (run.FirstVirtualCluster > ~uint64_t{0} - run.ClusterCount) {
        return false;
    }
    // The local copy holds the header alone. Whatever looks behind the header, such as the trailer
    // search, has to be given the stored run.
    const auto& stored = *static_cast<const SmsRun*>(value);
    if (Refs3RunIsGhosted(run) && GhostTrailerOffset(volume, stored, length) == 0) {
        return false;
    }
    const uint8_t kind = Refs3RunChecksumKind(run.Flags);
    const uint32_t area = Refs3RunChecksumAreaBytes(volume, stored, length);
    if (kind == kRefs3ChecksumNone) {
        return area == 0;
    }
    // An empty area is accepted for a checksummed kind too; such a run says which checksum it uses
    // but carries none. A partly filled area is refused.
    return area <= kRefs3RunMaxChecksumBytes &&
           (area == 0 || area == Refs3RunChecksumBytes(volume, kind, run.ClusterCount));
}

// The bound is exclusive: clusters from 0 to bound - 1 can be looked up. A shift of 16 is a 64 KiB
// cluster; smaller clusters, and a missing volume, get the 4K bound.
uint64_t Refs3StreamClusterBound(const CFileSystemRefs* volume) {
    return volume != nullptr && volume->GetClusterShift() >= 16 ? kRefs3ClusterBound64K
                                                                : kRefs3ClusterBound4K;
}

// ---- creation and opening ----

CmsEmbeddedComposite* CmsBPlusTable::CreateStreamComposite(CmsTrCtx*, const CmsKey* key,
                                                           const SmsSchemaAndProperty* schema,
                                                           bool rowExists, bool create) {
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    const SmsPropertyDef* def = Refs3PropertyOf(schema);
    if (volume == nullptr || def == nullptr || key == nullptr) {
        return nullptr;
    }
    // The row is the whole root: index root, root data and root bucket.
    const uint64_t rootLength = uint64_t{def->RootSize} + def->AllocatorParameter;
    // The sum is taken in 64 bits so that two large schema values cannot wrap to a small one. A
    // root of 65,535 bytes is accepted, one of 65,536 refused.
    if (rootLength > 0xFFFF) {
        REFS_ERROR(LogOf(volume), api::kNtInvalidParameter, kSource);
        return nullptr;
    }
    CmsEmbeddedComposite* composite = nullptr;
    if (CmsEmbeddedComposite::Create(volume, this, *key, uint32_t(rootLength), &composite) !=
        api::kOk) {
        return nullptr;
    }
    // The two choices are independent. Opening a stream whose row exists gives 0x12 | 0x8 = 0x1A;
    // creating one with no row yet gives 0x2.
    composite->SetFlags((rowExists ? kStreamCompositeRowExists : 0) |
                        (create ? kStreamCompositeCreate : kStreamCompositeOpen));
    return composite;
}

// Builds the composite for the parent row, then the stream with its extent table over it. A
// created stream comes back without an index, which InitializeEmptyStream makes later; an opened
// one comes back with its index open and its sizes read. *out stays null on each failure after the
// argument check.
Result CmsBPlusTable::MsCreateStream(CmsStream** out, CmsTrCtx* ctx, const CmsKey* key,
                                     const uint64_t& objectId, uint32_t flags,
                                     uint8_t checksumKind) {
    if (out == nullptr || ctx == nullptr || key == nullptr) {
        return api::kNtInvalidParameter;
    }
    *out = nullptr;
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    if (volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = LogOf(volume);
    const CmsSchemaTable* schemas = volume->GetSchemaTable();
    const SmsSchemaAndProperty* schema =
        schemas != nullptr ? schemas->Find(volume->GetExtentTableSchema()) : nullptr;
    const SmsPropertyDef* def = Refs3PropertyOf(schema);
    // Streams need an extent table schema with compact leaves; any other schema is refused before
    // anything is allocated.
    if (def == nullptr || (def->PropertyFlags & kRefs3PropertyCompactLeaves) == 0) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    if (checksumKind >= kRefs3ChecksumRows) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const bool create = (flags & kRefs3StreamCreate) != 0;
    CmsEmbeddedComposite* composite =
        CreateStreamComposite(ctx, key, schema, (flags & kRefs3StreamRowExists) != 0, create);
    if (composite == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    api::IBaseMemoryManager* mm = volume->GetMemMgr();
    auto* stream = new (mm) CmsStream(ctx, composite, this, objectId, create, schema, checksumKind,
                                      volume->GetDefaultTier());
    // This reference is dropped whether or not the stream was made, so the code below must not
    // touch composite again.
    composite->Release();
    if (stream == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    // A constructor cannot return a status, so a missing table is how it reports that the table or
    // its undo record could not be had.
    if (stream->ExtentTable() == nullptr) {
        stream->Release();
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    // The index has to be opened before InitFromDisk, which reads the sizes out of the root data
    // through the table. If either step fails, releasing the stream undoes all that was built
    // here.
    if (!create) {
        stream->SetFlags(kRefs3StreamOpenedFromDisk);
        CmsBPlusTable* table = stream->ExtentTable();
        Result status = table->CreateIndex(ctx, nullptr, nullptr, true, 0, nullptr, false, nullptr);
        if (status == api::kOk) {
            status = stream->InitFromDisk(ctx);
        }
        if (status != api::kOk) {
            stream->Release();
            return REFS_ERROR(log, status, kSource);
        }
    }
    *out = stream;
    return api::kOk;
}

CmsStream::CmsStream(CmsTrCtx* ctx, CmsCompositeBase* composite, CmsBPlusTable* parent,
                     const uint64_t&, bool create, const SmsSchemaAndProperty* schema,
                     uint8_t checksumKind, TIER_MEDIA_TYPE tier)
    : CmsReferenced(composite->GetVolume()->GetMemMgr()),
      m_persistentCache(composite->GetVolume()->GetMemMgr()),
      m_tier(tier),
      m_volume(composite->GetVolume()) {
    // A link that points to itself means "in no list". Unlink relies on this, as it follows both
    // pointers without a null test.
    m_link.Next = m_link.Prev = &m_link;
    m_link.Owner = this;
    // A new stream has no index yet. While this flag is set LookupAllocation answers every cluster
    // as a hole without going near the table.
    m_flags = create ? kRefs3StreamLazyIndex : 0;
    const SmsPropertyDef* def = Refs3PropertyOf(schema);
    // The extent table's pages live with its parent's tree when the schema
    // takes the parent's allocator; its tree is then the parent's.
    CmsBPlusTable* owner = nullptr;
    if (parent != nullptr && def != nullptr &&
        (def->PropertyFlags & kRefs3PropertyMasterAllocator) != 0) {
        owner = parent->TopTable();
    }
    if (owner == nullptr && parent != nullptr) {
        owner = parent->TopTable();
    }
    auto* table = new (m_pMM) CmsBPlusTable(owner, composite, schema, false, 0, nullptr, nullptr);
    if (table == nullptr) {
        return;
    }
    // The undo record is tied to the new table, so that an abort of the transaction can take the
    // creation back. Without a record the table is given up and m_table is left unset, which
    // MsCreateStream treats as out of memory.
    if (create && ctx != nullptr) {
        SmsUndoRecord* undo = ctx->AllocateUndo(table, kRefs3UndoCreateTable, 0, 0);
        if (undo == nullptr) {
            table->Release();
            return;
        }
        ctx->FormatUndoRecord(undo, nullptr, nullptr);
    }
    table->SetStreamChecksumType(checksumKind);
    table->SetTableFlags(kRefs3StreamTableMade);
    m_table = table;
}

// Wraps a table that already exists. The reference added here is the one the destructor releases,
// so the caller keeps its own.
CmsStream::CmsStream(CmsBPlusTable* table, TIER_MEDIA_TYPE tier)
    : CmsReferenced(table->MemoryManager()),
      m_table(table),
      m_persistentCache(table->MemoryManager()),
      m_tier(tier),
      m_volume(table->GetComposite() != nullptr ? table->GetComposite()->GetVolume() : nullptr) {
    m_link.Next = m_link.Prev = &m_link;
    m_link.Owner = this;
    table->AddRef();
    table->SetTableFlags(kRefs3StreamTableOverExisting);
}

CmsStream::~CmsStream() {
    // The link is part of this object, so the stream has to leave its list before its memory goes;
    // otherwise the neighbours would point into freed memory.
    Unlink();
    m_persistentCache.DeleteAll();
    while (m_stationary != nullptr) {
        StationaryNode* next = m_stationary->Next;
        m_pMM->Free(m_stationary);
        m_stationary = next;
    }
    m_pMM->Free(m_runCopy);
    if (m_table != nullptr) {
        m_table->Release();
    }
}

CFileSystemRefs* CmsStream::Volume() const {
    return m_volume;
}

uint8_t CmsStream::ChecksumKind() const {
    return m_table != nullptr ? m_table->StreamChecksumType() : kRefs3ChecksumNone;
}

CmsStream* CmsStream::FromLink(Link* link) {
    return link->Owner;
}

// Adds at the tail, just before the head. With the list head, A, linking B gives head, A, B and
// back to head. A stream already in a list is moved, because it is unlinked first.
void CmsStream::LinkInto(Link* head) {
    Unlink();
    m_link.Prev = head->Prev;
    m_link.Next = head;
    head->Prev->Next = &m_link;
    head->Prev = &m_link;
}

// Works on an unlinked stream too: its neighbours are itself, so the writes change nothing.
// Pointing the link back at itself makes a second call harmless.
void CmsStream::Unlink() {
    m_link.Prev->Next = m_link.Next;
    m_link.Next->Prev = m_link.Prev;
    m_link.Next = m_link.Prev = &m_link;
}

Result CmsStream::InitFromDisk(CmsTrCtx* ctx) {
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    PooledStack stack(ctx);
    if (stack.status() != api::kOk) {
        return stack.status();
    }
    void* data = nullptr;
    uint32_t length = 0;
    Result status = m_table->PinDataWithRoot(ctx, false, &data, &length, stack.get(), false);
    if (status != api::kOk) {
        return REFS_ERROR(LogOf(m_volume), status, kSource);
    }
    // The root data must be long enough before the sizes are copied from a fixed offset in it. The
    // copy is needed because data belongs to the pin, which ends when stack goes out of scope.
    if (length < kRefs3StreamRootDataMinimum) {
        return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
    }
    std::memcpy(&m_sizes, static_cast<const uint8_t*>(data) + kRefs3StreamSizesOffset,
                sizeof(m_sizes));
    return api::kOk;
}

Result CmsStream::InitializeEmptyStream(CmsTrCtx* ctx) {
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result status = api::kOk;
    if ((m_flags & kRefs3StreamLazyIndex) != 0) {
        status = m_table->CreateIndex(ctx, nullptr, nullptr, false, 0, nullptr, false, nullptr);
        // The flag is cleared after the index exists and not before, so after a failure lookups go
        // on answering holes and a later call tries again.
        if (status == api::kOk) {
            m_flags &= ~kRefs3StreamLazyIndex;
        } else {
            REFS_ERROR(LogOf(m_volume), status, kSource);
        }
    }
    m_table->SetTableFlags(kRefs3StreamTableIndexReady);
    return status;
}

Result CmsStream::WriteSizes(CmsTrCtx* ctx, const SmsStreamSizes& sizes) {
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    const Result status =
        m_table->UpdateDataWithRoot(ctx, &sizes, sizeof(sizes), kRefs3StreamSizesOffset);
    if (status != api::kOk) {
        return REFS_ERROR(LogOf(m_volume), status, kSource);
    }
    // The copy in memory follows the row, not the other way round, so a failed update leaves
    // m_sizes at the last values written.
    m_sizes = sizes;
    return api::kOk;
}

Result CmsStream::RefsGetStreamSummary(CmsTrCtx* ctx, StreamSummary* summary) {
    if (ctx == nullptr || m_table == nullptr || summary == nullptr) {
        return api::kNtInvalidParameter;
    }
    PooledStack stack(ctx);
    if (stack.status() != api::kOk) {
        return stack.status();
    }
    void* data = nullptr;
    uint32_t length = 0;
    Result status = m_table->PinDataWithRoot(ctx, false, &data, &length, stack.get(), false);
    if (status != api::kOk) {
        return REFS_ERROR(LogOf(m_volume), status, kSource);
    }
    if (length < kRefs3StreamRootDataMinimum) {
        return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::memcpy(&summary->Summary, bytes + kRefs3StreamSummaryOffset, 8);
    // One copy of 32 bytes fills AllocatedSize and the fields behind it, so their order in
    // StreamSummary must match the sizes in the root data.
    std::memcpy(&summary->AllocatedSize, bytes + kRefs3StreamSizesOffset, 32);
    return api::kOk;
}

Result CmsStream::GenerateChecksum(CmsTrCtx*, const uint64_t&, void*, size_t) {
    return Result(0xFFFFFFFF);
}

// ---- lookup caches ----

CmsRangeMap* CmsStream::TransactionMap(CmsTrCtx* ctx) const {
    if (ctx == nullptr) {
        return nullptr;
    }
    // The count is capped at the number of slots, so a larger count in the transaction cannot lead
    // the loop past the array.
    const uint32_t count = ctx->LookupCacheCount < kRefs3LookupCacheSlots ? ctx->LookupCacheCount
                                                                          : kRefs3LookupCacheSlots;
    for (uint32_t i = 0; i < count; ++i) {
        if (ctx->LookupCache[i].Stream == this) {
            return ctx->LookupCache[i].Map;
        }
    }
    return nullptr;
}

bool CmsStream::CacheOff(CmsTrCtx* ctx) const {
    // A checksummed stream's runs change with every write of their
    // checksums: cached only in a map the transaction keeps for it.
    return ChecksumKind() != kRefs3ChecksumNone && TransactionMap(ctx) == nullptr;
}

// Persistent caching overrides the checksum rule in CacheOff. With nonEmptyOnly, a persistent
// cache that already holds entries does so as well.
bool CmsStream::ShouldDisableLookupCache(CmsTrCtx* ctx, bool nonEmptyOnly) const {
    if ((m_flags & kRefs3StreamPersistentCache) != 0) {
        return false;
    }
    if (nonEmptyOnly && !m_persistentCache.IsEmpty()) {
        return false;
    }
    return CacheOff(ctx);
}

// The map a lookup reads from, or null when it must go to the table. Persistent mode reads the
// stream's own map; otherwise the transaction's map for this stream comes first and the stream's
// own is the fallback.
CmsRangeMap* CmsStream::LookupMap(CmsTrCtx* ctx) {
    if ((m_flags & kRefs3StreamPersistentCache) != 0) {
        return &m_persistentCache;
    }
    if (ctx == nullptr || CacheOff(ctx)) {
        return nullptr;
    }
    CmsRangeMap* map = TransactionMap(ctx);
    return map != nullptr ? map : &m_persistentCache;
}

// The map new runs go into. It differs from LookupMap in two cases: in persistent mode a
// transaction's map is preferred, and without a transaction a stream without checksums may still
// fill its own map.
CmsRangeMap* CmsStream::FillMap(CmsTrCtx* ctx) {
    if ((m_flags & kRefs3StreamPersistentCache) != 0) {
        CmsRangeMap* map = TransactionMap(ctx);
        return map != nullptr ? map : &m_persistentCache;
    }
    if (ctx == nullptr) {
        return ChecksumKind() == kRefs3ChecksumNone ? &m_persistentCache : nullptr;
    }
    if (CacheOff(ctx)) {
        return nullptr;
    }
    CmsRangeMap* map = TransactionMap(ctx);
    return map != nullptr ? map : &m_persistentCache;
}

// Both maps are emptied, whichever is in use, because a later lookup may choose the other. A null
// ctx empties the stream's own map alone.
void CmsStream::InvalidateLookupCaches(CmsTrCtx* ctx) {
    m_persistentCache.DeleteAll();
    if (CmsRangeMap* map = TransactionMap(ctx)) {
        map->DeleteAll();
    }
}

Result CmsStream::LookupAllocationInCache(CmsTrCtx* ctx, const uint64_t& cluster,
                                          AllocationState* state) {
    const uint64_t bound = Refs3StreamClusterBound(m_volume);
    if (ctx == nullptr || cluster >= bound) {
        return api::kNtNotFound;
    }
    CmsRangeMap* map = LookupMap(ctx);
    if (map == nullptr || map->IsEmpty()) {
        return api::kNtNotFound;
    }
    // Linear entries: the value of cluster start + i is the packed value
    // + i, so the flag bits ride along unchanged.
    RANGE out{};
    if (!map->FindMappedValueInternal(ctx, RANGE{cluster, bound - cluster}, &out, true) ||
        out.Length == 0) {
        return api::kNtNotFound;
    }
    // out.Start is the packed value for the cluster asked for, not for the start of the run. If
    // virtual clusters 100 to 149 map to container clusters from 5000, asking for 110 gives 5010
    // with a count of 40.
    const SmsStreamCacheEntry packed{cluster, out.Length, out.Start};
    *state = AllocationState{};
    // A cache entry holds a cluster and two flags. Run, Offset, Unbacked and Ghosted keep their
    // defaults in an answer from here, unlike one from LookupInTable.
    state->RealCluster = packed.Cluster();
    state->Count = out.Length;
    state->Valid = packed.Valid() ? 1 : 0;
    state->Checksummed = packed.Checksummed() ? 1 : 0;
    return api::kOk;
}

Result CmsStream::LookupAllocationInTransactionCache(CmsTrCtx*, const uint64_t&, AllocationState*) {
    // The one-run slot is never filled (AddRunToTransactionCache).
    return api::kNtNotFound;
}

void CmsStream::AddRunToTransactionCache(CmsTrCtx*, const SmsRun*) {}

void CmsStream::InvalidateTransactionCache(CmsTrCtx*) {}

Result CmsStream::AddRangesToCache(CmsTrCtx* ctx, SmsLookupStack* stack) {
    CmsRangeMap* map = FillMap(ctx);
    if (map == nullptr || stack == nullptr || stack->Header == nullptr) {
        return api::kOk;
    }
    // A transaction's map holds the runs of the latest bucket, so it is emptied for each fill. The
    // stream's own map gathers runs from many buckets and is emptied once it has grown past its
    // limit.
    if (map != &m_persistentCache) {
        map->DeleteAll();
    } else if (map->Count() > kRefs3PersistentCacheLimit) {
        map->DeleteAll();
    }
    // Starts at the row the lookup found and goes to the end of its bucket, so reading a stream
    // forward finds the next runs cached.
    uint32_t slot = stack->SlotIndex;
    CmsRow row;
    while (CmsBPlusTable::BucketIterator(stack, &row, &slot) == api::kOk) {
        // The iterator has already moved slot past the row it returned, hence the - 1.
        const SmsIndexEntry* entry = stack->Header->EntryAt(slot - 1);
        if (entry->IsDeleted() || !Refs3RunIsWellFormed(m_volume, row.Value, row.ValueLength)) {
            continue;
        }
        const SmsRun* run = RunOf(row);
        // Runs without real clusters are left out, so a lookup inside one goes to the table again.
        if (!Refs3RunIsReal(*run)) {
            continue;
        }
        const SmsRangeMapEntry add{
            run->FirstVirtualCluster, run->ClusterCount,
            SmsStreamCacheEntry::Pack(run->FirstContainerCluster, Refs3RunIsValid(*run),
                                      Refs3RunIsChecksummed(*run))};
        const Result status = map->AddEntry(ctx, add);
        if (status != api::kOk) {
            // A half-filled map is not kept. The status goes back through LookupInTable, so a
            // failure to cache also fails the lookup.
            map->DeleteAll();
            return status;
        }
    }
    return api::kOk;
}

// Fills the cache by looking up each run of the range, or of the whole stream when range is null;
// the answers themselves are dropped. Streams with checksums are refused, since persistent mode
// would bypass the rule in CacheOff.
Result CmsStream::SetPersistentLookupCache(CmsTrCtx* ctx, const RANGE* range) {
    if (range == nullptr && (m_flags & kRefs3StreamPersistentCache) != 0) {
        return api::kOk;
    }
    if (ChecksumKind() != kRefs3ChecksumNone) {
        return api::kNtNotSupported;
    }
    m_flags |= kRefs3StreamPersistentCache;
    const uint64_t bound = Refs3StreamClusterBound(m_volume);
    uint64_t cluster = range != nullptr ? range->Start : 0;
    uint64_t end = bound;
    if (range != nullptr) {
        // Compares lengths instead of adding first, so a huge Length cannot wrap. Start 10 with an
        // all-ones Length ends at bound. A Start at or past bound leaves the loop nothing to do.
        end = range->Length > bound - (range->Start < bound ? range->Start : bound)
                  ? bound
                  : range->Start + range->Length;
    }
    while (cluster < end) {
        AllocationState state{};
        const Result status = LookupAllocation(ctx, cluster, false, &state);
        // A count of 0 would keep cluster where it is and the loop would not end.
        if (status != api::kOk || state.Count == 0) {
            if (range == nullptr) {
                m_flags &= ~kRefs3StreamPersistentCache;
            }
            return status != api::kOk ? status : api::kErrInvalid;
        }
        cluster += state.Count;
    }
    return api::kOk;
}

// ---- the reserve allocation map ----

Result CmsStream::LookupAllocationInReservedRanges(CmsTrCtx* ctx, const uint64_t& cluster,
                                                   RANGE* range, uint64_t* limit) {
    const uint64_t bound = Refs3StreamClusterBound(m_volume);
    *limit = bound;
    if (ctx == nullptr || ctx->ReserveAllocationMap == nullptr || cluster >= bound) {
        return api::kNtNotFound;
    }
    RANGE out{};
    if (ctx->ReserveAllocationMap->FindMappedValueInternal(ctx, RANGE{cluster, bound - cluster},
                                                           &out, true)) {
        *range = out;
        return api::kOk;
    }
    // On a miss out.Length is the distance to the next reserved range. Asking for cluster 100 when
    // a reservation starts at 130 gives 30, so limit becomes 130 and the caller must not answer
    // past it from the table.
    if (out.Length < bound - cluster) {
        *limit = cluster + out.Length;
    }
    return api::kNtNotFound;
}

bool CmsStream::FindMappedValueInRsvpMap(CmsTrCtx* ctx, const RANGE& range, RANGE* out,
                                         SmsQuickIndex* quick) {
    if (ctx == nullptr || ctx->ReserveAllocationMap == nullptr) {
        *out = range;
        return false;
    }
    return ctx->ReserveAllocationMap->FindMappedValueInternal(ctx, range, out, true, quick);
}

Result CmsStream::AddEntriesToRsvpMap(CmsTrCtx* ctx, const SmsRangeMapEntry* entries,
                                      uint32_t count) {
    if (ctx == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result status = ctx->AllocateReserveAllocationMap();
    if (status != api::kOk) {
        return status;
    }
    for (uint32_t i = 0; i < count; ++i) {
        status = ctx->ReserveAllocationMap->AddEntry(ctx, entries[i]);
        if (status != api::kOk) {
            // Entries added before the failing one stay in the map.
            return status;
        }
    }
    return api::kOk;
}

// ---- lookup ----

Result CmsStream::LookupInTable(CmsTrCtx* ctx, const uint64_t& cluster, uint64_t end,
                                bool passUnbacked, AllocationState* state) {
    PooledStack stack(ctx);
    if (stack.status() != api::kOk) {
        return stack.status();
    }
    const LookupKey lookup(cluster);
    const CmsKey key = lookup.Key();
    CmsRow row;
    // The key {cluster, 1} matches the run that covers the cluster, not just one that starts
    // there. Not found therefore means a hole, and the next run forward tells how long it is: with
    // cluster 10 and the next run at 25, the hole is 15 clusters.
    Result status = m_table->PinInIndex(ctx, &key, 0, &row, stack.get(), nullptr);
    if (status == api::kNtNotFound) {
        stack.Clean();
        status =
            m_table->PinNextInIndex(ctx, &key, kRefs3EnumForward, 0, &row, stack.get(), nullptr);
        if (status == api::kNtNoMoreMatches || status == api::kNtNotFound) {
            state->RealCluster = kRefs3HoleCluster;
            state->Count = end - cluster;
            return api::kOk;
        }
        if (status != api::kOk) {
            return status;
        }
        // A next run that starts at or before the cluster contradicts the first search, which
        // would have found it.
        if (!Refs3RunIsWellFormed(m_volume, row.Value, row.ValueLength) ||
            RunOf(row)->FirstVirtualCluster <= cluster) {
            return REFS_ERROR(LogOf(m_volume), api::kNtFileCorrupt, kSource);
        }
        const uint64_t gap = RunOf(row)->FirstVirtualCluster - cluster;
        state->RealCluster = kRefs3HoleCluster;
        state->Count = gap < end - cluster ? gap : end - cluster;
        return api::kOk;
    }
    if (status != api::kOk) {
        return status;
    }
    if (!Refs3RunIsWellFormed(m_volume, row.Value, row.ValueLength)) {
        return REFS_ERROR(LogOf(m_volume), api::kNtFileCorrupt, kSource);
    }
    const SmsRun* run = RunOf(row);
    if (cluster < run->FirstVirtualCluster || cluster >= Refs3RunEnd(*run)) {
        return REFS_ERROR(LogOf(m_volume), api::kNtFileCorrupt, kSource);
    }
    // passUnbacked asks to look past an unbacked run; such a run holds no
    // clusters, so it is answered as it is: real all ones, flagged
    // unbacked.
    (void)passUnbacked;
    status = AddRangesToCache(ctx, stack.get());
    if (status != api::kOk) {
        return status;
    }
    const uint64_t offset = cluster - run->FirstVirtualCluster;
    state->RealCluster =
        Refs3RunIsReal(*run) ? run->FirstContainerCluster + offset : kRefs3HoleCluster;
    // The sum is smaller than the run's first cluster only if adding the offset wrapped.
    if (Refs3RunIsReal(*run) && state->RealCluster < run->FirstContainerCluster) {
        return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
    }
    state->Count = run->ClusterCount - offset;
    state->Valid = Refs3RunIsValid(*run) ? 1 : 0;
    state->Unbacked = Refs3RunIsUnbacked(*run) ? 1 : 0;
    state->Checksummed = Refs3RunIsChecksummed(*run) ? 1 : 0;
    state->Ghosted = Refs3RunIsGhosted(*run) ? 1 : 0;
    state->Offset = offset;
    if ((run->Flags & kRefs3RunTransientCopy) == 0) {
        // The row is pinned by a stack that goes back to the pool on return, so the caller gets a
        // copy. There is one buffer per stream: state->Run holds until the next table lookup that
        // copies a run. The old buffer is freed after the new one is had, so a failed allocation
        // leaves buffer and capacity in step.
        if (row.ValueLength > m_runCopyCapacity) {
            auto* copy = static_cast<uint8_t*>(m_pMM->Malloc(row.ValueLength, 0));
            if (copy == nullptr) {
                return REFS_ERROR(LogOf(m_volume), api::kErrNoMemory, kSource);
            }
            m_pMM->Free(m_runCopy);
            m_runCopy = copy;
            m_runCopyCapacity = row.ValueLength;
        }
        std::memcpy(m_runCopy, row.Value, row.ValueLength);
        state->Run = reinterpret_cast<const SmsRun*>(m_runCopy);
        state->RunLength = row.ValueLength;
    }
    return api::kOk;
}

// Sources are asked in a fixed order: reserved ranges, the cache, then the table. Reserved ranges
// come first because a cached or stored run may cover the same clusters and would hide them.
Result CmsStream::LookupAllocation(CmsTrCtx* ctx, const uint64_t& cluster, bool passUnbacked,
                                   AllocationState* state) {
    if (state == nullptr) {
        return api::kNtInvalidParameter;
    }
    *state = AllocationState{};
    if ((m_flags & kRefs3StreamLazyIndex) != 0) {
        state->RealCluster = kRefs3HoleCluster;
        state->Count = 1;
        return api::kOk;
    }
    uint64_t end = Refs3StreamClusterBound(m_volume);
    if (cluster >= end) {
        return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
    }
    bool answered = false;
    if (ctx != nullptr && ctx->ReserveAllocationMap != nullptr) {
        RANGE reserved{};
        uint64_t limit = end;
        if (LookupAllocationInReservedRanges(ctx, cluster, &reserved, &limit) == api::kOk) {
            state->RealCluster = reserved.Start;
            state->Count = reserved.Length;
            answered = true;
        } else if (limit < end) {
            // Shortens the answer to where the next reservation begins. If the table has a run of
            // 100 clusters from cluster 100 and a reservation starts at 130, the count returned is
            // 30.
            end = limit;
        }
    }
    if (!answered && LookupAllocationInCache(ctx, cluster, state) == api::kOk) {
        answered = true;
    }
    if (!answered) {
        // Neither the reserve map nor the cache answers without a transaction, so such a call gets
        // this status unless the stream has no index yet.
        if (ctx == nullptr) {
            return api::kNtMoreProcessingRequired;
        }
        if (m_table == nullptr) {
            return api::kNtUnsuccessful;
        }
        const Result status = LookupInTable(ctx, cluster, end, passUnbacked, state);
        if (status != api::kOk) {
            *state = AllocationState{};
            return status;
        }
    }
    if (state->Count == 0 || cluster + state->Count < cluster) {
        *state = AllocationState{};
        return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
    }
    if (state->Count > end - cluster) {
        state->Count = end - cluster;
    }
    return api::kOk;
}

// Wraps LookupAllocation in a top-level action and turns container clusters into real ones. A hole
// is passed through untranslated, and with kRefs3LookupNoTranslate both the translation and the
// check against the volume's size are skipped.
Result CmsStream::MsLookupAllocation(CmsTrCtx* ctx, const uint64_t& cluster, uint8_t flags,
                                     AllocationState* state) {
    if (m_table == nullptr || m_table->GetComposite() == nullptr || m_volume == nullptr) {
        return api::kNtUnsuccessful;
    }
    SmsTopLevelAction* action = nullptr;
    if (ctx != nullptr) {
        const Result begun = ctx->BeginTopLevelAction(false, &action);
        if (begun != api::kOk) {
            return begun;
        }
    }
    Result status =
        LookupAllocation(ctx, cluster, (flags & kRefs3LookupPinReadPassUnbacked) != 0, state);
    if (status == api::kOk && state->RealCluster != kRefs3HoleCluster &&
        (flags & kRefs3LookupNoTranslate) == 0) {
        CmsVolumeContainer* container = m_volume->GetVolumeContainer();
        if (container != nullptr) {
            RANGE real{};
            status = container->ContainerRangeToRealRangeUnsafe(
                ctx, RANGE{state->RealCluster, state->Count}, &real);
            if (status == api::kOk) {
                // The translation may cover just the front of the run, for example 40 clusters of
                // 100. The count is cut to that, and the caller asks again for the rest.
                if (real.Length == 0 || real.Length > state->Count) {
                    status = REFS_ERROR(LogOf(m_volume), api::kNtFileCorrupt, kSource);
                } else {
                    state->RealCluster = real.Start;
                    state->Count = real.Length;
                }
            }
        }
        if (status == api::kOk &&
            (state->RealCluster >= m_volume->GetClusterCount() ||
             state->Count > m_volume->GetClusterCount() - state->RealCluster)) {
            // A run past the volume's end: refused before any transfer.
            status = REFS_ERROR(LogOf(m_volume), api::kNtFileCorrupt, kSource);
        }
    }
    // The action is ended on success and on failure alike, then released; a return added above
    // this point would leave it open.
    if (action != nullptr) {
        if (status == api::kOk) {
            ctx->CommitTopLevelAction(action);
        } else {
            ctx->AbortTopLevelAction(action);
        }
        ctx->ReleaseTopLevelAction(action);
    }
    return status;
}

// ---- the abort splice ----

Result CmsStream::SpliceRangeOnAbort(CmsTrCtx* ctx, const CmsRow& row, const RANGE& range,
                                     void* buffer, uint32_t chunkIndex, CmsRow* out) {
    CFileSystemRefs* volume = ctx != nullptr ? ctx->Volume : nullptr;
    if (volume == nullptr || buffer == nullptr || out == nullptr ||
        !Refs3RunIsWellFormed(volume, row.Value, row.ValueLength) || range.Length == 0 ||
        range.Length > 0xFFFFFFFF) {
        return api::kNtInvalidParameter;
    }
    const SmsRun* source = RunOf(row);
    // The range has to lie wholly inside the source run; the middle test refuses a range whose end
    // wraps.
    if (range.Start < source->FirstVirtualCluster || range.Start + range.Length < range.Start ||
        range.Start + range.Length > Refs3RunEnd(*source)) {
        return api::kNtInvalidParameter;
    }
    const uint8_t kind = Refs3RunChecksumKind(source->Flags);
    const uint64_t bytes = range.Length << volume->GetClusterShift();
    // The byte length goes to the checksum code as 32 bits, so a checksummed range of 4 GiB or
    // more is refused. Without checksums the 32-bit cluster count is the limit.
    if (kind != kRefs3ChecksumNone && bytes > 0xFFFFFFFF) {
        return api::kNtInvalidParameter;
    }
    auto* run = static_cast<SmsRun*>(buffer);
    // From here on source is still read while run is written, so buffer must not overlap the row's
    // value.
    std::memset(run, 0, sizeof(SmsRunHeader));
    StreamChecksumTable[kind].InitChecksumBlobStream(volume, uint32_t(bytes), run);
    run->Flags = uint16_t(run->Flags | (source->Flags & kRefs3RunMergeMask));
    const uint64_t skip = range.Start - source->FirstVirtualCluster;
    // For a source at virtual 100 and container 5000, the range {130, 20} gives skip 30 and a run
    // at virtual 130, container 5030, count 20. A run without real clusters has no position to
    // move, so its value is copied as it is.
    run->FirstContainerCluster = Refs3RunIsReal(*source) ? source->FirstContainerCluster + skip
                                                         : source->FirstContainerCluster;
    run->FirstVirtualCluster = range.Start;
    run->ClusterCount = uint32_t(range.Length);
    if (run->HeaderLength > row.ValueLength) {
        return api::kNtInvalidParameter;
    }
    const uint32_t area = run->EntryBytes();
    const uint32_t sourceArea = Refs3RunChecksumAreaBytes(volume, *source, row.ValueLength);
    if (area != 0 && sourceArea != 0) {
        // A nonzero chunkIndex names the first checksum entry to take; with 0 it is worked out
        // from the bytes skipped. First entry 30 at width 4 starts the copy at byte 120 of the
        // source's area, and the check below keeps its end inside that area.
        const uint32_t first = chunkIndex != 0
                                   ? chunkIndex
                                   : StreamChecksumTable[kind].GetChecksumOffset(
                                         volume, uint32_t(skip << volume->GetClusterShift()));
        const uint32_t width = kind == kRefs3Checksum64 ? 8 : 4;
        if (uint64_t{first} * width + area > sourceArea) {
            return api::kNtInvalidParameter;
        }
        std::memcpy(run->Entries(), source->Entries() + uint64_t{first} * width, area);
    } else if (area != 0) {
        // The source names a checksum kind but stores no entries, so the new run's area is zeroed
        // rather than left with whatever buffer held.
        std::memset(run->Entries(), 0, area);
    }
    uint32_t length = run->HeaderLength;
    if (Refs3RunIsGhosted(*source)) {
        // Not null here: the well-formed check at the top refuses a ghosted run whose trailer
        // cannot be located.
        const SmsGhostTrailer* trailer = Refs3RunGhostTrailer(volume, *source, row.ValueLength);
        const uint32_t extra = trailer->ExtraLength;
        auto* target = reinterpret_cast<uint8_t*>(run) + run->HeaderLength;
        std::memcpy(target, trailer, sizeof(SmsGhostTrailer) + extra);
        const uint64_t ones = ~uint64_t{0};
        // The eight bytes at offset 16 of the trailer are set to all ones instead of keeping the
        // source's value.
        std::memcpy(target + 16, &ones, 8);
        length += uint32_t(sizeof(SmsGhostTrailer)) + extra;
        // HeaderLength must take in the trailer, as GhostTrailerOffset demands for ghosted runs.
        // It is changed last because target was computed from the length without the trailer.
        run->HeaderLength = uint16_t(length);
    }
    *out = CmsRow(reinterpret_cast<const uint8_t*>(run) + kRefs3RunKeyOffset, kRefs3RunKeyLength,
                  run, length);
    return api::kOk;
}

}  // namespace VOZD
