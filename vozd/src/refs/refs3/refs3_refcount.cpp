// Block reference counts.
//
// Two kinds of undo record of kind 31 keep an abort exact. Inside
// AdjustRefcount's top-level action, every in-place change of an array
// entry's counts is recorded per run of clusters that changed by the same
// amount; the action's own abort applies their inverse in place, beside the
// table's records for the rows it inserted and deleted. Once the action is
// committed its records are gone, so AdjustRefcount records the whole change
// again, in the enclosing transaction, as runs of clusters whose count
// changed by one amount (a decrement leaves counts of 0 alone); aborting
// the transaction applies their inverse through the table.
#include "vozd/src/refs/refs3/refs3_refcount.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_deletequeue.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";
constexpr uint32_t kSplitPercent = 50;
// Bytes of an array entry after its 32-byte head, written as zeros.
constexpr uint32_t kArrayZeroTail = kRefs3RefcountArrayEntrySize - kRefs3RefcountRangeEntrySize;
// Whole-range records (see the top of the file).
constexpr uint8_t kWholeRange = 1;

// The mask works only if kRefs3RefcountBlock is a power of two. Writing B for that block size, B +
// 5 goes down to B here and up to 2B in BlockCeil, while an aligned cluster comes out of both
// unchanged.
uint64_t BlockFloor(uint64_t cluster) {
    return cluster & ~(kRefs3RefcountBlock - 1);
}
uint64_t BlockCeil(uint64_t cluster) {
    return BlockFloor(cluster + kRefs3RefcountBlock - 1);
}
bool BlockAligned(uint64_t cluster) {
    return (cluster & (kRefs3RefcountBlock - 1)) == 0;
}

// The 16-byte search key of a cluster (the Range rule reads the start).
struct ClusterKey {
    // Key points at this object's own Bytes, so a copy would carry a pointer into the original;
    // that is why copying is deleted. The object has to outlive the table call that uses its Key.
    uint64_t Bytes[2];
    CmsKey Key;
    explicit ClusterKey(uint64_t cluster, uint64_t length = 1)
        : Bytes{cluster, length}, Key{16, reinterpret_cast<const uint8_t*>(Bytes)} {}
    ClusterKey(const ClusterKey&) = delete;
    ClusterKey& operator=(const ClusterKey&) = delete;
};

uint32_t SumOf(const uint16_t* counts) {
    uint32_t sum = 0;
    for (uint64_t i = 0; i < kRefs3RefcountBlock; ++i) {
        sum += counts[i];
    }
    return sum;
}

api::IBaseLog* LogOf(CmsTransactionCore* core) {
    return core != nullptr ? core->Log() : nullptr;
}

// A growing list of runs with one change amount each.
struct PieceList {
    struct Piece {
        uint64_t Start;
        uint64_t Length;
        uint16_t Amount;
    };
    api::IBaseMemoryManager* Mm;
    Piece* Items = nullptr;
    uint32_t Count = 0;
    uint32_t Capacity = 0;

    explicit PieceList(api::IBaseMemoryManager* mm) : Mm(mm) {}
    ~PieceList() {
        if (Items != nullptr) {
            Mm->Free(Items);
        }
    }
    PieceList(const PieceList&) = delete;
    PieceList& operator=(const PieceList&) = delete;

    // Appends, merged with the last piece when it continues it.
    Result Add(uint64_t start, uint64_t length, uint16_t amount) {
        // Only the last piece is compared, so callers add in ascending order to get the shortest
        // list. Adding (10, 1, amount 2), (11, 1, amount 2) and (12, 1, amount 1) leaves two
        // pieces: start 10 with length 2, and start 12 with length 1.
        if (Count != 0) {
            Piece& last = Items[Count - 1];
            if (last.Amount == amount && last.Start + last.Length == start) {
                last.Length += length;
                return api::kOk;
            }
        }
        if (Count == Capacity) {
            // Capacity goes 8, 16, 32 and so on. The old items are freed only after the new array
            // is in hand, so when memory runs out the list still holds what it had and the
            // destructor can free it.
            const uint32_t grown = Capacity == 0 ? 8 : Capacity * 2;
            auto* items = static_cast<Piece*>(Mm->Malloc(sizeof(Piece) * grown, 0));
            if (items == nullptr) {
                return api::kErrNoMemory;
            }
            if (Count != 0) {
                std::memcpy(items, Items, sizeof(Piece) * Count);
            }
            if (Items != nullptr) {
                Mm->Free(Items);
            }
            Items = items;
            Capacity = grown;
        }
        Items[Count++] = Piece{start, length, amount};
        return api::kOk;
    }
};

// Undo records taken ahead, freed unless formatted.
struct RecordList {
    CmsTrCtx* Ctx;
    SmsUndoRecord** Items = nullptr;
    uint32_t Count = 0;

    explicit RecordList(CmsTrCtx* ctx) : Ctx(ctx) {}
    ~RecordList() { Drop(); }
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;

    Result Allocate(CmsBPlusTable* table, uint32_t count) {
        if (count == 0) {
            return api::kOk;
        }
        Items = static_cast<SmsUndoRecord**>(
            Ctx->MemoryManager()->Malloc(sizeof(SmsUndoRecord*) * count, api::kMallocZero));
        if (Items == nullptr) {
            return api::kErrNoMemory;
        }
        // A null slot means that no record is held there. Count is set before the loop, so if
        // AllocateUndo fails halfway, Drop walks the full array, frees the records already taken
        // and skips the slots that were never filled.
        std::memset(Items, 0, sizeof(SmsUndoRecord*) * count);
        Count = count;
        for (uint32_t i = 0; i < count; ++i) {
            Items[i] = Ctx->AllocateUndo(table, kRefs3UndoRefcount, sizeof(SmsRefcountUndo), 0);
            if (Items[i] == nullptr) {
                return api::kErrNoMemory;
            }
        }
        return api::kOk;
    }
    void Format(uint32_t i, const SmsRefcountUndo& payload) {
        // Formatting hands the record over to the context. The slot is cleared so that Drop does
        // not free a record that is now in use, which also means an index can be formatted only
        // once.
        Ctx->FormatUndoRecord(Items[i], nullptr, &payload);
        Items[i] = nullptr;
    }
    void Drop() {
        if (Items == nullptr) {
            return;
        }
        for (uint32_t i = 0; i < Count; ++i) {
            // AllocateUndo can give a marker in place of a real record; a marker is not freed.
            if (Items[i] != nullptr && !IsRefs3UndoMarker(Items[i])) {
                Ctx->FreeUndoRecord(Items[i]);
            }
        }
        Ctx->MemoryManager()->Free(Items);
        Items = nullptr;
        Count = 0;
    }
};

// A top-level action that is aborted unless committed.
class Action {
public:
    // The caller has to look at Status before going on, because a constructor cannot return the
    // failure. An early return after that leaves the destructor to abort the action, so a path
    // that forgets to commit undoes its work.
    explicit Action(CmsTrCtx* ctx) : m_ctx(ctx) {
        m_status = ctx->BeginTopLevelAction(false, &m_action);
    }
    ~Action() {
        if (m_action != nullptr) {
            m_ctx->AbortTopLevelAction(m_action);
            m_ctx->ReleaseTopLevelAction(m_action);
        }
    }
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    Result Status() const { return m_status; }
    Result Commit() {
        // The action is released and m_action cleared whatever the commit returns, so the
        // destructor does not abort or release it a second time. Neither Commit nor Abort may be
        // called again afterwards.
        const Result st = m_ctx->CommitTopLevelAction(m_action);
        m_ctx->ReleaseTopLevelAction(m_action);
        m_action = nullptr;
        return st;
    }
    Result Abort() {
        const Result st = m_ctx->AbortTopLevelAction(m_action);
        m_ctx->ReleaseTopLevelAction(m_action);
        m_action = nullptr;
        return st;
    }

private:
    CmsTrCtx* m_ctx;
    SmsTopLevelAction* m_action = nullptr;
    Result m_status;
};

uint32_t SumField(const uint8_t* value);

// Checks a row read from the table; fills its head. A row that breaks the
// layout (sizes, key, alignment, counts, sum) is corrupt.
Result ParseRow(const CmsRow& row, SmsBlockRefcountMapEntry* head) {
    if (row.ValueLength < kRefs3RefcountRangeEntrySize || row.Value == nullptr ||
        row.Key.Length < kRefs3RefcountKeySize) {
        return api::kNtCorruptTable;
    }
    // Start and Length are stored twice, in the key and at the head of the value, and the two
    // copies have to agree. Callers compute slot indexes and row ends from the head, so a row must
    // pass these tests before any of its numbers are used.
    std::memcpy(head, row.Value, sizeof(*head));
    uint64_t key[2];
    std::memcpy(key, row.Key.Data, sizeof(key));
    if (key[0] != head->Start || key[1] != head->Length || head->Length == 0 ||
        head->Length > kRefs3RefcountClusterLimit - head->Start || !BlockAligned(head->Start)) {
        return api::kNtCorruptTable;
    }
    if (head->IsArray()) {
        if (row.ValueLength != kRefs3RefcountArrayEntrySize ||
            head->Length != kRefs3RefcountBlock) {
            return api::kNtCorruptTable;
        }
        uint16_t counts[kRefs3RefcountBlock];
        std::memcpy(counts, row.Value + offsetof(SmsBlockRefcountArray, Counts), sizeof(counts));
        for (uint16_t c : counts) {
            if (c > kRefs3RefcountMax) {
                return api::kNtCorruptTable;
            }
        }
        // The stored sum must match the counts because GetRefcountMapForRange trusts a sum of 0 to
        // mean that the whole block is unshared and does not look at the slots. A wrong 0 would
        // make shared clusters look free.
        if (SumOf(counts) != SumField(row.Value)) {
            return api::kNtCorruptTable;
        }
        return api::kOk;
    }
    // A range row covers whole blocks only, with one count for all of them. A block whose clusters
    // differ has to be an array row, which is why AdjustInAction turns the block at the edge of a
    // change into an array.
    if (row.ValueLength != kRefs3RefcountRangeEntrySize || !BlockAligned(head->Length) ||
        head->Count > kRefs3RefcountMax) {
        return api::kNtCorruptTable;
    }
    return api::kOk;
}

// The counts of an array row's value (unaligned storage on the page).
uint16_t CountAt(const uint8_t* value, uint64_t i) {
    uint16_t c = 0;
    std::memcpy(&c, value + offsetof(SmsBlockRefcountArray, Counts) + i * 2, 2);
    return c;
}
void SetCountAt(uint8_t* value, uint64_t i, uint16_t c) {
    std::memcpy(value + offsetof(SmsBlockRefcountArray, Counts) + i * 2, &c, 2);
}
uint32_t SumField(const uint8_t* value) {
    uint32_t s = 0;
    std::memcpy(&s, value + offsetof(SmsBlockRefcountArray, Sum), 4);
    return s;
}
void SetSumField(uint8_t* value, uint32_t s) {
    std::memcpy(value + offsetof(SmsBlockRefcountArray, Sum), &s, 4);
}

// The row holding cluster, pinned for writing into the stack, as an array
// entry: its writable value. kNtNotFound when no row holds it; a range row
// there is kNtCorruptTable for the callers that expect an array.
Result PinArrayForWrite(CmsTrCtx* ctx, CmsBPlusTable* table, uint64_t cluster,
                        SmsLookupStack* stack, SmsBlockRefcountMapEntry* head, uint8_t** value) {
    // On success the page stays pinned and value points into it, so the caller must finish writing
    // before it calls CleanupLookupStack, and must call it on each later path. When the row is
    // refused, the stack has already been cleaned up here.
    ClusterKey key(cluster);
    CmsRow row;
    Result st = table->PinInIndex(ctx, &key.Key, kRefs3FindWrite, &row, stack, nullptr);
    if (st != api::kOk) {
        return st;
    }
    st = ParseRow(row, head);
    if (st == api::kOk && !head->IsArray()) {
        st = api::kNtCorruptTable;
    }
    if (st != api::kOk) {
        ctx->CleanupLookupStack(stack);
        return st;
    }
    *value = const_cast<uint8_t*>(row.Value);
    return api::kOk;
}

// Changes the counts [first, end) of a pinned array row by the given
// amount of each cluster (delta: +amount, or the per-cluster amount that
// a clamped decrement takes).
void ApplyToArray(uint8_t* value, uint64_t rowStart, uint64_t first, uint64_t end, bool increment,
                  uint16_t amount) {
    // A decrement takes at most what a cluster has: counts 3, 1, 0 less 2 become 1, 0, 0, and the
    // sum falls from 4 to 1, not by 6. An increment is not compared with the limit here;
    // UpdateEntry does that before it calls.
    uint32_t sum = SumField(value);
    for (uint64_t c = first; c < end; ++c) {
        const uint64_t i = c - rowStart;
        const uint16_t count = CountAt(value, i);
        if (increment) {
            SetCountAt(value, i, uint16_t(count + amount));
            sum += amount;
        } else {
            const uint16_t d = count < amount ? count : amount;
            SetCountAt(value, i, uint16_t(count - d));
            sum -= d;
        }
    }
    SetSumField(value, sum);
}

}  // namespace

CmsBlockRefcount::CmsBlockRefcount(api::IBaseMemoryManager* mm, CFileSystemRefs* volume)
    : UMemBased(mm), m_volume(volume), m_zeroCache(mm, CmsRangeMap::kEqualValue) {}

CmsBlockRefcount::~CmsBlockRefcount() {
    if (m_table != nullptr) {
        m_table->Release();
        m_table = nullptr;
    }
    m_zeroCache.DeleteAll();
}

// The steps are to settle the schema, find a place for the root, wrap that in a composite and
// create or open the table on it. m_table is set only after CreateIndex succeeds, so a failed Init
// leaves the object without a table, and a second Init on a working object is refused.
Result CmsBlockRefcount::Init(CmsTrCtx* ctx, const LcnWithChecksum* root, bool open,
                              const SmsSchemaAndProperty* schema) {
    api::IBaseLog* log = LogOf(ctx);
    if (ctx == nullptr || m_volume == nullptr || m_table != nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    if (open && root == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    // A schema passed by the caller wins. Next comes the volume's registered one, but only if it
    // has Range keys and allows rows as large as an array entry, since array rows could not be
    // stored otherwise. Failing both, the built-in schema below is used.
    if (schema == nullptr && m_volume->GetSchemaTable() != nullptr) {
        // The volume's registration, when its rows can hold an array entry.
        const SmsSchemaAndProperty* registered =
            m_volume->GetSchemaTable()->Find(kRefs3RefcountSchemaId);
        const SmsPropertyDef* def = registered != nullptr ? Refs3PropertyOf(registered) : nullptr;
        if (def != nullptr && def->KeyType == MS_KEY_RANGE &&
            def->MaxRowSize >= kRefs3RefcountArrayEntrySize) {
            schema = registered;
        }
    }
    if (schema == nullptr) {
        // The built-in schema: Range keys with key hints, the small
        // allocator, rows up to a quarter of a page.
        const uint32_t length = 80;
        // The buffer starts with its length, 80, and the offset of the property definition, 24,
        // each 4 bytes; the definition is built in place at byte 24. It lives in a member because
        // the pointer given to the table has to stay valid after this function returns.
        const uint32_t offset = 24;
        std::memcpy(m_schema, &length, 4);
        std::memcpy(m_schema + 4, &offset, 4);
        auto* def = reinterpret_cast<SmsPropertyDef*>(m_schema + offset);
        *def = SmsPropertyDef{};
        def->DefinitionLength = sizeof(SmsPropertyDef);
        def->KeyType = MS_KEY_RANGE;
        def->RootCheckId = kRefs3RefcountSchemaId;
        def->SchemaId = kRefs3RefcountSchemaId;
        def->RootDataSize = 0x200;
        // A quarter of the page, rounded down to a multiple of 8: a page of 16384 bytes gives rows
        // of up to 4096.
        def->MaxRowSize = (m_volume->GetMetadataPageSize() / 4) & ~7u;
        def->PropertyFlags = kRefs3PropertyRangeKeys | kRefs3PropertySmallAllocator;
        schema = reinterpret_cast<const SmsSchemaAndProperty*>(m_schema);
    }

    LcnTuple tuple{};
    if (root != nullptr) {
        tuple = root->Tuple;
    }
    // A root passed with open false still supplies its place: its tuple is used as it stands, and
    // the allocator is asked only when the tuple is empty.
    if (!open && tuple.IsEmpty()) {
        // A new table without a place: one page from the small allocator.
        CmsAllocatorBase* allocator = m_volume->GetSmallAllocator();
        if (allocator == nullptr) {
            return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
        }
        const uint32_t clusters = m_volume->GetClustersPerMetadataPage();
        RANGE runs[kRefs3MaxAllocationRuns] = {};
        uint64_t hint = 0;
        Result st = allocator->AllocateLcns(ctx, runs, RANGE{0, clusters}, kRefs3AllocMetadata,
                                            TierMediaAny, &hint);
        if (st != api::kOk) {
            return REFS_ERROR(log, st, kSource);
        }
        uint32_t at = 0;
        // The runs are flattened into single cluster numbers: runs {100, 2} and {200, 2} fill the
        // tuple with 100, 101, 200, 201. The bound of 4 keeps the writes inside the tuple, and the
        // test after the loop refuses a result that does not have exactly one page of clusters.
        for (const RANGE& r : runs) {
            for (uint64_t c = 0; c < r.Length && at < 4; ++c) {
                tuple.Lcn[at++] = r.Start + c;
            }
        }
        // An allocation that gave fewer clusters than a page, or cluster 0
        // (the boot area), is no place for the root.
        if (at != clusters || tuple.Lcn[0] == 0) {
            (void)allocator->FreeLcns(ctx, runs, kRefs3MaxAllocationRuns, 0, nullptr, nullptr);
            return REFS_ERROR(log, api::kNtDiskFull, kSource);
        }
    }

    CmsCowRootComposite* composite = nullptr;
    Result st = CmsCowRootComposite::Create(m_volume, open ? root : nullptr, tuple,
                                            m_volume->GetClustersPerMetadataPage(), &composite);
    if (st != api::kOk || composite == nullptr) {
        return REFS_ERROR(log, st != api::kOk ? st : api::kErrNoMemory, kSource);
    }
    CmsBPlusTable* table =
        new (m_pMM) CmsBPlusTable(nullptr, composite, schema, false, 0, nullptr, nullptr);
    // The local reference is given up whether or not the table was created, so the paths after
    // this point have only the table to release.
    composite->Release();
    if (table == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    table->SetTableFlags(kRefs3RefcountTableFlags);
    const SmsBigIdentifier id{kRefs3RefcountTableId, 0};
    st = table->CreateIndex(ctx, nullptr, &id, open, 0, nullptr, false, nullptr);
    if (st != api::kOk) {
        table->Release();
        return REFS_ERROR(log, st, kSource);
    }
    m_table = table;
    return api::kOk;
}

// ---- the zero cache ----

Result CmsBlockRefcount::AddZeroRangeToCache(CmsTransactionCore* core, const RANGE& range) {
    if (range.Length == 0) {
        return api::kOk;
    }
    // The cache is kept small by emptying it completely once it has passed the limit, not by
    // choosing entries to drop. That costs nothing but later table lookups, because a cluster
    // missing from the cache is looked up in the table.
    if (m_zeroCache.Count() > kRefs3RefcountCacheLimit) {
        m_zeroCache.DeleteAll();
    }
    const Result st = m_zeroCache.AddEntry(core, SmsRangeMapEntry{range.Start, range.Length, 0});
    if (st != api::kOk) {
        // The cache is only a short cut: it stays as it was.
        return REFS_ERROR(LogOf(core), st, kSource);
    }
    return api::kOk;
}

Result CmsBlockRefcount::InitCache(CmsTrCtx* ctx) {
    if (m_table == nullptr) {
        return REFS_ERROR(LogOf(ctx), api::kNtInvalidParameter, kSource);
    }
    // IsEmpty answers kOk for an empty table and kNtNotEmpty otherwise. With no rows every count
    // is 0, so one entry starting at 0 with the largest 64-bit length lets the cache answer until
    // AdjustInAction removes a range that it is about to raise.
    const Result st = m_table->IsEmpty(ctx);
    if (st == api::kNtNotEmpty) {
        return api::kOk;
    }
    if (st != api::kOk) {
        return REFS_ERROR(LogOf(ctx), st, kSource);
    }
    return AddZeroRangeToCache(ctx, RANGE{0, ~uint64_t{0}});
}

Result CmsBlockRefcount::LookupCache(CmsTransactionCore* core, const RANGE& range,
                                     SmsBlockRefcountMapEntry* out) {
    *out = SmsBlockRefcountMapEntry{};
    out->Start = range.Start;
    out->Version = m_entryVersion;
    // The cache holds zeros and nothing else. A hit therefore leaves Count at 0, while kNtNotFound
    // means "not known here" and must not be read as "shared"; the caller goes on to the table.
    if (range.Length == 0 || m_zeroCache.IsEmpty()) {
        return api::kNtNotFound;
    }
    const uint64_t any = 0;
    RANGE found{};
    if (!m_zeroCache.FindMappedValueInternal(core, range, &found, true, nullptr, &any, nullptr,
                                             true)) {
        return api::kNtNotFound;
    }
    // The answer never reaches past the request: a cached stretch of 500 clusters answers a
    // request for 8 with length 8.
    out->Length = found.Length < range.Length ? found.Length : range.Length;
    if (out->Length == 0) {
        return api::kNtNotFound;
    }
    return api::kOk;
}

// Clusters whose count may rise leave the cache; when that cannot be done
// the cache is emptied, so it never answers 0 for a shared cluster.
static void ForgetCachedZeros(CmsTransactionCore* core, CmsRangeMap& cache, const RANGE& range) {
    if (cache.IsEmpty() || !cache.IsRangeIntersectingRangeMap(core, range)) {
        return;
    }
    if (cache.DeleteRange(core, range) != api::kOk) {
        cache.DeleteAll();
    }
}

// ---- lookups ----

Result CmsBlockRefcount::PinRowAtOrAfter(CmsTrCtx* ctx, uint64_t cluster, bool write,
                                         SmsLookupStack* stack, SmsBlockRefcountMapEntry* row,
                                         bool* contains, void** rowData, uint32_t* rowLength) {
    *contains = false;
    // The first search looks for a row that holds the cluster, and only when there is none does
    // the second take the next row after it. On kOk the page is pinned and the caller has to clean
    // up the stack; kNtNotFound means no row lies at or after the cluster.
    ClusterKey key(cluster);
    CmsRow found;
    Result st =
        m_table->PinInIndex(ctx, &key.Key, write ? kRefs3FindWrite : 0, &found, stack, nullptr);
    if (st == api::kOk) {
        *contains = true;
    } else if (st == api::kNtNotFound) {
        st = m_table->PinNextInIndex(ctx, &key.Key, kRefs3EnumForward, 0, &found, stack, nullptr);
        if (st == api::kNtNoMoreMatches) {
            return api::kNtNotFound;
        }
    }
    if (st != api::kOk) {
        return st;
    }
    st = ParseRow(found, row);
    // The row must fit the way it was found: a row said to hold the cluster has to span it, and a
    // following row has to start after it. The callers subtract these starts without testing
    // again, so a misplaced row would turn into a huge unsigned length.
    if (st == api::kOk && *contains && (cluster < row->Start || cluster >= row->End())) {
        st = api::kNtCorruptTable;
    }
    if (st == api::kOk && !*contains && row->Start <= cluster) {
        st = api::kNtCorruptTable;
    }
    if (st != api::kOk) {
        ctx->CleanupLookupStack(stack);
        return st;
    }
    if (rowData != nullptr) {
        *rowData = const_cast<uint8_t*>(found.Value);
    }
    if (rowLength != nullptr) {
        *rowLength = found.ValueLength;
    }
    return api::kOk;
}

// The answer is the longest stretch from range.Start that one look at the table can vouch for, cut
// to the range. found tells whether a row covers the start; in a gap it stays false and the count
// is 0. A range with several counts takes several calls, which is how GetNextRange is used.
Result CmsBlockRefcount::GetRefcountMapForRange(CmsTrCtx* ctx, const RANGE& range,
                                                SmsBlockRefcountMapEntry* out, bool* found) {
    *out = SmsBlockRefcountMapEntry{};
    *found = false;
    if (ctx == nullptr || m_table == nullptr || range.Length == 0) {
        return REFS_ERROR(LogOf(ctx), api::kNtInvalidParameter, kSource);
    }
    out->Version = m_entryVersion;
    SmsLookupStack stack{};
    SmsBlockRefcountMapEntry row{};
    bool contains = false;
    void* data = nullptr;
    Result st = PinRowAtOrAfter(ctx, range.Start, false, &stack, &row, &contains, &data, nullptr);
    if (st == api::kNtNotFound) {
        out->Start = range.Start;
        out->Length = range.Length;
        // With no further rows, the zeros run up to the cluster limit, so that whole stretch is
        // cached and not just the part asked for. The test keeps the subtraction from going below
        // zero.
        if (range.Start < kRefs3RefcountClusterLimit) {
            (void)AddZeroRangeToCache(ctx,
                                      RANGE{range.Start, kRefs3RefcountClusterLimit - range.Start});
        }
        return api::kOk;
    }
    if (st == api::kNtCorruptTable) {
        // A cluster of a corrupt table counts as shared and is never freed.
        REFS_ERROR(LogOf(ctx), st, kSource);
        // The damage is reported to the volume, but the caller gets kOk with the highest count for
        // the whole range, so a walk goes on instead of stopping here.
        const SmsBigIdentifier id{kRefs3RefcountTableId, 0};
        m_volume->NotifyUnrecoverableMetadata(st, range.Start, &id);
        Refs3DestroyTriageContext(ctx);
        out->Start = range.Start;
        out->Length = range.Length;
        out->Count = kRefs3RefcountMax;
        return api::kOk;
    }
    if (st != api::kOk) {
        return REFS_ERROR(LogOf(ctx), st, kSource);
    }
    const uint64_t end = range.Start + range.Length;
    // The gap ends where the next row starts. If that is 40 clusters after range.Start and the
    // range is 100 long, the answer has length 40 and count 0, and the same 40 clusters go into
    // the cache.
    if (!contains) {
        out->Start = range.Start;
        out->Length =
            row.Start - range.Start < range.Length ? row.Start - range.Start : range.Length;
        (void)AddZeroRangeToCache(ctx, RANGE{range.Start, row.Start - range.Start});
    } else if (row.IsArray()) {
        *found = true;
        const auto* value = static_cast<const uint8_t*>(data);
        const uint64_t i = range.Start - row.Start;
        out->EntryFlags = row.EntryFlags;
        out->Start = range.Start;
        // The stretch ends at the first slot with another count or at the end of the block: slots
        // 2, 2, 2, 5 from the start give length 3 and count 2. With a sum of 0 the slots are not
        // read; the whole block is cached and the rest of it is reported with count 0.
        if (row.Sum != 0) {
            const uint16_t c = CountAt(value, i);
            uint64_t run = 1;
            while (i + run < kRefs3RefcountBlock && CountAt(value, i + run) == c) {
                ++run;
            }
            out->Length = run < range.Length ? run : range.Length;
            out->Count = c;
        } else {
            (void)AddZeroRangeToCache(ctx, RANGE{row.Start, row.Length});
            const uint64_t rest = kRefs3RefcountBlock - i;
            out->Length = rest < range.Length ? rest : range.Length;
        }
    } else {
        *found = true;
        if (row.Count == 0) {
            (void)AddZeroRangeToCache(ctx, RANGE{row.Start, row.Length});
        }
        *out = row;
        // The copied row still describes its full extent, so both fields are replaced by the part
        // inside the range. For a row of 4 blocks and a request that starts in its second block
        // and is one block long, the answer is just that block.
        out->Start = range.Start;
        out->Length = (row.End() < end ? row.End() : end) - range.Start;
    }
    ctx->CleanupLookupStack(&stack);
    return api::kOk;
}

Result CmsBlockRefcount::GetNextRange(CmsTrCtx* ctx, const RANGE& range, RANGE* out,
                                      uint16_t* count) {
    *count = 0;
    *out = RANGE{range.Start, 0};
    if (range.Length == 0) {
        return REFS_ERROR(LogOf(ctx), api::kNtInvalidParameter, kSource);
    }
    SmsBlockRefcountMapEntry entry{};
    // Without a transaction the result is either a zero from the cache or
    // kNtMoreProcessingRequired, which tells the caller to ask again with a context. A count above
    // 0 is never returned on this path.
    if (ctx == nullptr) {
        // The cache still answers; the table needs a transaction.
        CmsTransactionCore core(m_volume, m_pMM, nullptr);
        if (LookupCache(&core, range, &entry) == api::kOk) {
            *out = RANGE{entry.Start, entry.Length};
            return api::kOk;
        }
        return api::kNtMoreProcessingRequired;
    }
    if (LookupCache(ctx, range, &entry) == api::kOk) {
        *out = RANGE{entry.Start, entry.Length};
        return api::kOk;
    }
    if (m_table == nullptr) {
        return REFS_ERROR(LogOf(ctx), api::kNtInvalidParameter, kSource);
    }
    Result st = m_table->EnterTree(ctx);
    if (st != api::kOk) {
        return REFS_ERROR(LogOf(ctx), st, kSource);
    }
    Action action(ctx);
    if (action.Status() != api::kOk) {
        return action.Status();
    }
    bool found = false;
    st = GetRefcountMapForRange(ctx, range, &entry, &found);
    if (st != api::kOk) {
        action.Abort();
        return st;
    }
    st = action.Commit();
    if (st != api::kOk) {
        return st;
    }
    // Every answer covers at least the range's first cluster: walks move on.
    if (entry.Length == 0 || entry.Length > range.Length) {
        return REFS_ERROR(LogOf(ctx), api::kNtCorruptTable, kSource);
    }
    *out = RANGE{entry.Start, entry.Length};
    *count = entry.Count;
    return api::kOk;
}

// ---- row changes ----

Result CmsBlockRefcount::DeleteEntry(CmsTrCtx* ctx, const RANGE& range) {
    // The key carries the length as well as the start, so it equals the stored key of the row to
    // be deleted and not just a cluster inside it.
    ClusterKey key(range.Start, range.Length);
    const Result st = m_table->DeleteFromIndex(ctx, &key.Key, 0);
    return st == api::kOk ? st : REFS_ERROR(LogOf(ctx), st, kSource);
}

// One array row for the block at blockStart, counts [from, to) set to
// count and the others 0.
static Result InsertArrayRow(CmsTrCtx* ctx, CmsBPlusTable* table, uint32_t version,
                             uint64_t blockStart, uint64_t from, uint64_t to, uint16_t count) {
    // The slots outside [from, to) are written as 0, so this suits only a block that has no row
    // yet. With count 2, from 5 and to 9, four slots are set and Sum becomes 8, the total that
    // ParseRow demands when the row is read back.
    SmsBlockRefcountArray row{};
    row.Start = blockStart;
    row.Length = kRefs3RefcountBlock;
    row.Version = version;
    row.EntryFlags = kRefs3RefcountArray;
    if (count != 0) {
        for (uint64_t i = from; i < to; ++i) {
            row.Counts[i] = count;
        }
        row.Sum = uint32_t(count) * uint32_t(to - from);
    }
    // The same bytes serve as key and value. The entry begins with Start and Length, so its first
    // kRefs3RefcountKeySize bytes are the key, and the two copies that ParseRow compares agree.
    const CmsRow r(&row, kRefs3RefcountKeySize, &row, sizeof(row));
    // The counts travel with the row when any is set; an all-zero row is
    // stored from its head with the rest written as zeros.
    const uint32_t zeroTail = count == 0 ? kArrayZeroTail : 0;
    const Result st =
        table->AddToIndex(ctx, &r, kSplitPercent, zeroTail, nullptr, nullptr, nullptr, 0);
    return st == api::kOk ? st : REFS_ERROR(LogOf(ctx), st, kSource);
}

Result CmsBlockRefcount::InsertEntryArray(CmsTrCtx* ctx, const SmsBlockRefcountMapEntry& entry) {
    if (!BlockAligned(entry.Start) || entry.Length != kRefs3RefcountBlock ||
        entry.Count > kRefs3RefcountMax) {
        return REFS_ERROR(LogOf(ctx), api::kNtInvalidParameter, kSource);
    }
    return InsertArrayRow(ctx, m_table, m_entryVersion, entry.Start, 0, kRefs3RefcountBlock,
                          entry.Count);
}

// A block-aligned range row; a piece that runs past the bucket it goes to
// is cut there and the rest stored next.
Result CmsBlockRefcount::InsertRangeRow(CmsTrCtx* ctx, const SmsBlockRefcountMapEntry& entry) {
    uint64_t at = entry.Start;
    const uint64_t end = entry.End();
    // Each pass stores at least one block or ends.
    for (uint64_t pass = 0; at < end && pass <= (end - entry.Start) / kRefs3RefcountBlock; ++pass) {
        SmsBlockRefcountMapEntry piece = entry;
        piece.Start = at;
        piece.Length = end - at;
        piece.EntryFlags = 0;
        piece.Sum = 0;
        piece.Next = 0;
        const CmsRow r(&piece, kRefs3RefcountKeySize, &piece, sizeof(piece));
        uint64_t limit = 0;
        Result st = m_table->AddToIndex(ctx, &r, kSplitPercent, 0, nullptr, nullptr, &limit, 0);
        if (st == api::kNtRangeNotFound) {
            // The table reports in limit where the bucket ends. With B for the block size, a piece
            // [0, 4B) and a limit of 2B + 7, the cut is at 2B: [0, 2B) is stored now and the next
            // pass goes on from 2B. Cutting at the limit itself would break the rule that range
            // rows cover whole blocks.
            const uint64_t cut = BlockFloor(limit);
            if (cut > at && cut < end) {
                piece.Length = cut - at;
                const CmsRow shorter(&piece, kRefs3RefcountKeySize, &piece, sizeof(piece));
                st = m_table->AddToIndex(ctx, &shorter, kSplitPercent, 0, nullptr, nullptr, nullptr,
                                         0);
            } else {
                // No block boundary to cut at: the table raises its directors.
                st = m_table->AddToIndex(ctx, &r, kSplitPercent, 0, nullptr, nullptr, nullptr, 0);
            }
        }
        if (st != api::kOk) {
            return REFS_ERROR(LogOf(ctx), st, kSource);
        }
        at += piece.Length;
    }
    return at == end ? api::kOk : REFS_ERROR(LogOf(ctx), api::kNtCorruptTable, kSource);
}

Result CmsBlockRefcount::InsertEntry(CmsTrCtx* ctx, const SmsBlockRefcountMapEntry& entry) {
    // The entry is stored as up to three kinds of row: an array for a partial first block, a range
    // for the whole blocks and an array for a partial last block. With B for the block size, [5,
    // 3B + 2) becomes an array at 0 with slots from 5 up, a range [B, 3B) and an array at 3B with
    // slots 0 and 1.
    if (m_table == nullptr || entry.Length == 0 ||
        entry.Length > kRefs3RefcountSentinelStart - entry.Start ||
        entry.Count > kRefs3RefcountMax) {
        return REFS_ERROR(LogOf(ctx), api::kNtInvalidParameter, kSource);
    }
    if (entry.IsArray()) {
        return InsertEntryArray(ctx, entry);
    }
    const uint64_t s = entry.Start;
    const uint64_t e = entry.End();
    Result st = api::kOk;
    if (!BlockAligned(s)) {
        const uint64_t block = BlockFloor(s);
        const uint64_t to = e - block < kRefs3RefcountBlock ? e - block : kRefs3RefcountBlock;
        st = InsertArrayRow(ctx, m_table, m_entryVersion, block, s - block, to, entry.Count);
        if (st != api::kOk) {
            return st;
        }
    }
    const uint64_t middleStart = BlockCeil(s);
    const uint64_t middleEnd = BlockFloor(e);
    if (middleStart < middleEnd) {
        SmsBlockRefcountMapEntry middle = entry;
        middle.Start = middleStart;
        middle.Length = middleEnd - middleStart;
        middle.Version = m_entryVersion;
        st = InsertRangeRow(ctx, middle);
        if (st != api::kOk) {
            return st;
        }
    }
    // The second test keeps a block from being inserted twice. For [5, 9) the first array has
    // already covered the entry, and the block of its end starts at 0, below 5, so nothing is
    // added. An entry that starts on a block boundary and ends inside that block is stored by this
    // step alone.
    if (!BlockAligned(e) && BlockFloor(e) >= s) {
        st = InsertArrayRow(ctx, m_table, m_entryVersion, BlockFloor(e), 0, e - BlockFloor(e),
                            entry.Count);
    }
    return st;
}

Result CmsBlockRefcount::UpdateEntry(CmsTrCtx* ctx, const SmsBlockRefcountMapEntry& entry,
                                     bool increment, uint16_t amount) {
    api::IBaseLog* log = LogOf(ctx);
    if (m_table == nullptr || entry.Length == 0) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    SmsLookupStack stack{};
    SmsBlockRefcountMapEntry row{};
    bool contains = false;
    void* data = nullptr;
    Result st = PinRowAtOrAfter(ctx, entry.Start, true, &stack, &row, &contains, &data, nullptr);
    // A gap has no row to change, so it is an error here. AdjustInAction deals with gaps itself,
    // by inserting a row or stepping over them.
    if (st == api::kOk && !contains) {
        ctx->CleanupLookupStack(&stack);
        st = api::kNtNotFound;
    }
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    const bool aborting = (ctx->Flags & kRefs3CtxAborting) != 0;
    if (row.IsArray()) {
        if (entry.End() > row.End()) {
            ctx->CleanupLookupStack(&stack);
            return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
        }
        auto* value = static_cast<uint8_t*>(data);
        const uint64_t first = entry.Start - row.Start;
        const uint64_t last = entry.End() - row.Start;
        // No slot can exceed the row's sum, so if the sum plus the amount stays within the limit,
        // so does each slot, and the scan is skipped. A larger sum proves nothing by itself, which
        // is why the slots are then tested one by one before anything is written.
        if (increment && uint64_t{row.Sum} + amount > kRefs3RefcountMax) {
            for (uint64_t i = first; i < last; ++i) {
                if (uint32_t{CountAt(value, i)} + amount > kRefs3RefcountMax) {
                    ctx->CleanupLookupStack(&stack);
                    return REFS_ERROR(log, api::kNtRefcountLimit, kSource);
                }
            }
        }
        // One record per run of clusters that change by the same amount, all
        // taken before anything changes.
        PieceList pieces(ctx->MemoryManager());
        for (uint64_t i = first; i < last && st == api::kOk; ++i) {
            const uint16_t c = CountAt(value, i);
            // The amount recorded is what the slot really loses. A decrement by 2 over counts 3,
            // 1, 0 gives pieces of 2 and 1 and none for the last slot; recording 2 throughout
            // would make an abort raise the counts above their old values.
            const uint16_t d = increment ? amount : (c < amount ? c : amount);
            if (d != 0) {
                st = pieces.Add(row.Start + i, 1, d);
            }
        }
        RecordList records(ctx);
        // Records are taken while the row is still unchanged, so running out of memory here leaves
        // the counts as they were. An abort that is already under way writes no records for its
        // own changes.
        if (st == api::kOk && !aborting) {
            st = records.Allocate(m_table, pieces.Count);
        }
        if (st != api::kOk) {
            ctx->CleanupLookupStack(&stack);
            return REFS_ERROR(log, st, kSource);
        }
        ApplyToArray(value, row.Start, entry.Start, entry.End(), increment, amount);
        // The counts were written straight into the page without going through the table's update
        // call, so its modification count is raised by hand.
        if (stack.Page != nullptr) {
            stack.Page->ModificationCount += 1;
        }
        if (!aborting) {
            for (uint32_t i = 0; i < pieces.Count; ++i) {
                // The third value is 1 when the change was a decrement, and the 0 after it marks
                // an in-place change of one row. Refs3AbortRefcountUndo reads the first to pick
                // the opposite direction and the second to choose between the page and
                // AdjustRefcount.
                const SmsRefcountUndo payload{pieces.Items[i].Start, pieces.Items[i].Length,
                                              uint8_t(increment ? 0 : 1), 0,
                                              pieces.Items[i].Amount};
                records.Format(i, payload);
            }
        }
        ctx->CleanupLookupStack(&stack);
        return api::kOk;
    }

    // A range row: one count for all of it.
    uint32_t count = row.Count;
    if (increment) {
        count += amount;
        if (count > kRefs3RefcountMax) {
            ctx->CleanupLookupStack(&stack);
            return REFS_ERROR(log, api::kNtRefcountLimit, kSource);
        }
    } else {
        // A row that falls to 0 is kept, not deleted. GetRefcountMapForRange then reports it as
        // found with count 0 and puts it in the zero cache.
        count = count > amount ? count - amount : 0;
    }
    // During an abort the count is written directly into the pinned page and no undo record is
    // made. In the normal case the page is let go first and the table updates the row from the
    // local copy, which stays valid without the pin.
    if (aborting) {
        auto* value = static_cast<uint8_t*>(data);
        const uint16_t c = uint16_t(count);
        std::memcpy(value + offsetof(SmsBlockRefcountMapEntry, Count), &c, 2);
        if (stack.Page != nullptr) {
            stack.Page->ModificationCount += 1;
        }
        ctx->CleanupLookupStack(&stack);
        return api::kOk;
    }
    ctx->CleanupLookupStack(&stack);
    row.Count = uint16_t(count);
    const CmsRow r(&row, kRefs3RefcountKeySize, &row, sizeof(row));
    st = m_table->UpdateInIndex(ctx, &r);
    return st == api::kOk ? st : REFS_ERROR(log, st, kSource);
}

// ---- count changes ----

Result CmsBlockRefcount::AdjustRefcount(CmsTrCtx* ctx, const RANGE& range, bool increment,
                                        uint16_t amount) {
    api::IBaseLog* log = LogOf(ctx);
    if (ctx == nullptr || m_table == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    if (range.Length == 0 || amount == 0) {
        return api::kOk;
    }
    // The counts are kept by the clusters the files name: container
    // clusters (inside the used half of one container's window) on a
    // volume that translates, real ones otherwise.
    const uint64_t clusters = m_volume->GetClusterCount();
    const CmsVolumeContainer* containers = m_volume->GetVolumeContainer();
    bool outside = false;
    // Each container has a window of twice its size, of which only the lower half is used; the
    // mask needs the size to be a power of two. With 0x100 clusters per container, start 0x310 has
    // offset 0x110 and is refused, while 0x2F0 has offset 0xF0 and allows at most 16 clusters.
    if (containers != nullptr && containers->IsTranslating()) {
        const uint64_t size = containers->GetClustersPerContainer();
        const uint64_t offset = range.Start & (2 * size - 1);
        outside = offset >= size || range.Length > size - offset;
    } else {
        // The length is compared with what is left after the start, because adding start and
        // length could wrap. A cluster count of 0 turns this test off, leaving only the sentinel
        // limit.
        outside =
            clusters != 0 && (range.Start >= clusters || range.Length > clusters - range.Start);
    }
    if (range.Length > kRefs3RefcountSentinelStart - range.Start || outside) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    Result st = m_table->EnterTree(ctx);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    // The abort of a transaction comes through here again by way of Refs3AbortRefcountUndo. It
    // only needs the change made, so the pieces and records below are skipped.
    if ((ctx->Flags & kRefs3CtxAborting) != 0) {
        return AdjustInAction(ctx, range, increment, amount);
    }

    // What the transaction's abort must give back: the whole range for an
    // increment; for a decrement only the clusters whose count falls, by as
    // much as each falls.
    PieceList pieces(ctx->MemoryManager());
    // The walk reads the counts before they change. For a decrement by 2 over four clusters at 0,
    // two at 1 and two at 3, it keeps two pieces: amount 1 for the middle pair and amount 2 for
    // the last. An increment needs no walk, since each cluster rises by the full amount.
    if (increment) {
        st = pieces.Add(range.Start, range.Length, amount);
    } else {
        uint64_t at = range.Start;
        const uint64_t end = range.Start + range.Length;
        while (at < end && st == api::kOk) {
            RANGE part{};
            uint16_t count = 0;
            st = GetNextRange(ctx, RANGE{at, end - at}, &part, &count);
            if (st == api::kOk && count != 0) {
                st = pieces.Add(part.Start, part.Length, count < amount ? count : amount);
            }
            at += part.Length;
        }
    }
    RecordList records(ctx);
    if (st == api::kOk) {
        st = records.Allocate(m_table, pieces.Count);
    }
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    st = AdjustInAction(ctx, range, increment, amount);
    if (st != api::kOk) {
        return st;
    }
    // The records are formatted only after the inner action has committed, so the transaction
    // holds an undo exactly when the change stands. If the action failed, the list's destructor
    // frees the unused records. Formatting takes no memory that could fail here, because the
    // records were allocated beforehand.
    for (uint32_t i = 0; i < pieces.Count; ++i) {
        const SmsRefcountUndo payload{pieces.Items[i].Start, pieces.Items[i].Length,
                                      uint8_t(increment ? 0 : 1), kWholeRange,
                                      pieces.Items[i].Amount};
        records.Format(i, payload);
    }
    return api::kOk;
}

namespace {

// The row changes one pass of AdjustRefcount makes, in their order.
struct PassPlan {
    // The deletion has to come first, since the inserted rows lie inside the range of the row they
    // replace. Three inserts are enough: what lies before the split block, that block as an array
    // and what lies after it.
    bool Delete = false;
    RANGE Deleted{};
    SmsBlockRefcountMapEntry Inserts[3] = {};
    uint32_t InsertCount = 0;
    bool Update = false;
    SmsBlockRefcountMapEntry Updated{};
};

}  // namespace

// The change itself, in one top-level action: each pass looks at the row
// holding the window's start (or the next one) and either consumes
// clusters or splits that row so that the next pass consumes them.
Result CmsBlockRefcount::AdjustInAction(CmsTrCtx* ctx, const RANGE& range, bool increment,
                                        uint16_t amount) {
    CmsBlockRefcount* self = this;
    api::IBaseLog* log = LogOf(ctx);
    Action action(ctx);
    if (action.Status() != api::kOk) {
        return action.Status();
    }
    // The zeros are forgotten before any row changes, as they will no longer be true. If the
    // action is aborted later, the cache merely knows less than it could.
    if (increment) {
        ForgetCachedZeros(ctx, self->ZeroCache(), range);
    }
    const uint32_t version = self->EntryVersion();
    // This stands in for the next row when the table has none left. Its start is beyond the ranges
    // that AdjustRefcount accepts, so the rest of the window is handled as an ordinary gap; it is
    // never written to the table.
    SmsBlockRefcountMapEntry sentinel{};
    sentinel.Start = kRefs3RefcountSentinelStart;
    sentinel.Length = kRefs3RefcountBlock;
    sentinel.Version = version;

    uint64_t wStart = range.Start;
    uint64_t wLength = range.Length;
    // Each block of the window takes at most one pass, each row met at most
    // one more for a gap before it and two for splits at the window's ends.
    const uint64_t maxPasses = 3 * (range.Length / kRefs3RefcountBlock + 2) + 8;
    Result st = api::kOk;
    for (uint64_t pass = 0; wLength != 0; ++pass) {
        if (pass == maxPasses) {
            st = REFS_ERROR(log, api::kNtCorruptTable, kSource);
            break;
        }
        SmsLookupStack stack{};
        SmsBlockRefcountMapEntry r{};
        bool contains = false;
        st = PinRowAtOrAfter(ctx, wStart, false, &stack, &r, &contains, nullptr, nullptr);
        if (st == api::kNtNotFound) {
            r = sentinel;
            st = api::kOk;
        } else if (st != api::kOk) {
            break;
        } else {
            // Only the copy in r is used from here on, and the page is let go before rows are
            // deleted or inserted.
            ctx->CleanupLookupStack(&stack);
        }
        const uint64_t c = wStart;
        const uint64_t b = r.Start;
        const uint64_t wEnd = wStart + wLength;
        PassPlan plan;
        // Passes that split a row leave this at 0. The next pass then starts at the same cluster,
        // finds one of the new rows and makes the change there.
        uint64_t advance = 0;
        auto rangeRow = [&](uint64_t start, uint64_t length, uint16_t count) {
            SmsBlockRefcountMapEntry e{};
            e.Start = start;
            e.Length = length;
            e.Version = version;
            e.Count = count;
            plan.Inserts[plan.InsertCount++] = e;
        };
        auto arrayRow = [&](uint64_t start, uint16_t count) {
            SmsBlockRefcountMapEntry e{};
            e.Start = start;
            e.Length = kRefs3RefcountBlock;
            e.Version = version;
            e.EntryFlags = kRefs3RefcountArray;
            e.Count = count;
            plan.Inserts[plan.InsertCount++] = e;
        };
        auto update = [&](uint64_t start, uint64_t length) {
            plan.Update = true;
            plan.Updated = r;
            plan.Updated.Start = start;
            plan.Updated.Length = length;
        };
        // Clusters in a gap have a count of 0. An increment gives them a row whose count is the
        // amount; a decrement has nothing to take and steps over them without a change.
        if (c < b) {
            const uint64_t d = wLength < b - c ? wLength : b - c;
            if (increment) {
                rangeRow(c, d, amount);
            }
            advance = d;
        } else if (b < c) {
            if (r.IsArray()) {
                // An array can be changed in part, so no split is needed: the slots from the
                // window's start to the nearer of the row's end and the window's end are updated.
                const uint64_t end = r.End() < wEnd ? r.End() : wEnd;
                update(c, end - c);
                advance = end - c;
            } else {
                // With B for the block size, a row [0, 4B) with count 2 and a window starting at B
                // + 5 is replaced by a range [0, B), an array at B with 2 in each slot and a range
                // [2B, 4B). The next pass updates that array from slot 5. A window starting
                // exactly at 2B needs no array, only the two ranges on either side.
                const uint64_t floor = BlockFloor(c);
                const uint64_t ceil = BlockCeil(c);
                plan.Delete = true;
                plan.Deleted = RANGE{r.Start, r.Length};
                if (b < floor) {
                    rangeRow(b, floor - b, r.Count);
                }
                if (!BlockAligned(c)) {
                    arrayRow(floor, r.Count);
                }
                if (ceil < r.End()) {
                    rangeRow(ceil, r.End() - ceil, r.Count);
                }
            }
        } else if (r.IsArray()) {
            const uint64_t n = wLength < kRefs3RefcountBlock ? wLength : kRefs3RefcountBlock;
            update(c, n);
            advance = n;
        } else if (r.Length <= wLength) {
            update(r.Start, r.Length);
            advance = r.Length;
        } else {
            plan.Delete = true;
            plan.Deleted = RANGE{r.Start, r.Length};
            // The row starts at the window's start and runs past its end. With B for the block
            // size, row [0, 4B) and window [0, B + 3) give a range [0, B), an array at B and a
            // range [2B, 4B), all with the old count. Later passes change the first range and then
            // slots 0 to 2 of the array. A window shorter than a block gives no first range.
            const uint64_t whole = BlockFloor(wLength);
            if (whole != 0) {
                rangeRow(c, whole, r.Count);
            }
            if (!BlockAligned(wEnd)) {
                arrayRow(BlockFloor(wEnd), r.Count);
            }
            const uint64_t rest = BlockCeil(wEnd);
            if (rest < r.End()) {
                rangeRow(rest, r.End() - rest, r.Count);
            }
        }

        if (plan.Delete) {
            st = self->DeleteEntry(ctx, plan.Deleted);
        }
        for (uint32_t i = 0; i < plan.InsertCount && st == api::kOk; ++i) {
            st = self->InsertEntry(ctx, plan.Inserts[i]);
        }
        if (st == api::kOk && plan.Update) {
            st = self->UpdateEntry(ctx, plan.Updated, increment, amount);
        }
        if (st != api::kOk) {
            break;
        }
        wStart += advance;
        wLength -= advance;
    }
    // Aborting undoes the rows changed in earlier passes too, so a caller sees either the whole
    // change or none of it. The error that stopped the loop is returned, not the status of the
    // abort.
    if (st != api::kOk) {
        action.Abort();
        return st;
    }
    return action.Commit();
}

Result CmsBlockRefcount::DecrementRefcount(CmsTrCtx* ctx, const RANGE& range) {
    if (ctx == nullptr || m_table == nullptr) {
        return REFS_ERROR(LogOf(ctx), api::kNtInvalidParameter, kSource);
    }
    // The flag is cleared only if this call set it, so a caller that already had it set finds it
    // unchanged. It is taken back on failure as well, because the status is returned only after
    // the restore.
    const bool setFlag =
        !m_volume->IsRefcountExempt() && (ctx->Flags2 & kRefs3Ctx2Reparenting) == 0;
    if (setFlag) {
        ctx->Flags2 |= kRefs3Ctx2Reparenting;
    }
    const Result st = AdjustRefcount(ctx, range, false, 1);
    if (setFlag) {
        ctx->Flags2 &= ~kRefs3Ctx2Reparenting;
    }
    return st;
}

Result CmsBlockRefcount::SpliceRangeOnAbort(CmsTrCtx* ctx, const CmsRow& row, const RANGE& range,
                                            void* buffer, uint32_t length, CmsRow* out) {
    if (buffer == nullptr || out == nullptr || length < kRefs3RefcountRangeEntrySize ||
        row.Value == nullptr || row.ValueLength < kRefs3RefcountRangeEntrySize) {
        return REFS_ERROR(LogOf(ctx), api::kNtInvalidParameter, kSource);
    }
    SmsBlockRefcountMapEntry source{};
    std::memcpy(&source, row.Value, sizeof(source));
    SmsBlockRefcountMapEntry cut{};
    // Only Start and Length come from the range; flags, sum and count are carried over from the
    // source row. Of the version just the low byte is kept, so 0x0103 becomes 0x03. The result
    // uses buffer for both key and value and is valid as long as the caller keeps that buffer.
    cut.Start = range.Start;
    cut.Length = range.Length;
    cut.Version = source.Version & 0xFF;
    cut.EntryFlags = source.EntryFlags;
    cut.Sum = source.Sum;
    cut.Count = source.Count;
    std::memcpy(buffer, &cut, sizeof(cut));
    *out = CmsRow(buffer, kRefs3RefcountKeySize, buffer, kRefs3RefcountRangeEntrySize);
    return api::kOk;
}

// ---- the delete queue ----

namespace {

// This carries the arguments of ProcessDeleteQueue through the single context pointer that the
// bucket walk passes on. It lives on the caller's stack, so it is valid only during that walk.
// Queued may be null, and then nothing is counted.
struct QueueWalk {
    CmsBlockRefcount* Refcount;
    CmsContainerRangeMap* Processed;
    uint64_t* Queued;
};

Result VisitBucket(CmsTrCtx* ctx, CmsContainerRangeMap* map, SmsContainerRangeMapListHead* head,
                   SmsHashQuickIndex* position, void* context) {
    auto* walk = static_cast<QueueWalk*>(context);
    return walk->Refcount->ProcessDeleteQueueEntry(ctx, map, head, position, walk->Processed,
                                                   walk->Queued);
}

}  // namespace

Result CmsBlockRefcount::ProcessDeleteQueue(CmsTrCtx* ctx, CmsContainerRangeMap* queue,
                                            CmsContainerRangeMap* processed,
                                            uint64_t* queuedClusters) {
    if (ctx == nullptr || m_table == nullptr || queue == nullptr || processed == nullptr) {
        return REFS_ERROR(LogOf(ctx), api::kNtInvalidParameter, kSource);
    }
    Result st = m_table->EnterTree(ctx);
    if (st != api::kOk) {
        return REFS_ERROR(LogOf(ctx), st, kSource);
    }
    // The queue is worked through one container bucket at a time. In each, shared clusters lose
    // one reference and are finished with, while clusters at 0 move to the processed map as runs
    // to be freed.
    if (queue->TotalEntries() == 0) {
        return api::kOk;
    }
    QueueWalk walk{this, processed, queuedClusters};
    return queue->ForEachContainerBucket(ctx, nullptr, VisitBucket, &walk);
}

Result CmsBlockRefcount::ProcessDeleteQueueEntry(CmsTrCtx* ctx, CmsContainerRangeMap* queue,
                                                 SmsContainerRangeMapListHead* head,
                                                 SmsHashQuickIndex* position,
                                                 CmsContainerRangeMap* processed,
                                                 uint64_t* queuedClusters) {
    api::IBaseLog* log = LogOf(ctx);
    if (head == nullptr || head->First == nullptr) {
        return api::kOk;
    }
    if (queue == nullptr || processed == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    api::IBaseMemoryManager* mm = queue->GetMemMgr();
    const uint8_t shift = queue->ContainerShift();
    const uint64_t base = head->Container() << shift;
    const uint32_t mask = queue->OffsetMask();

    // What a walk cut short needs, taken before anything changes: a head for
    // the runs that stay queued and a map to part them from the others.
    auto* spare = static_cast<SmsContainerRangeMapListHead*>(
        mm->Malloc(sizeof(SmsContainerRangeMapListHead), api::kMallocZero));
    if (spare == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    std::memset(spare, 0, sizeof(*spare));
    CmsContainerRangeMap* parting = CmsContainerRangeMap::Create(mm, shift, 4);
    if (parting == nullptr) {
        mm->Free(spare);
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }

    Action action(ctx);
    Result st = action.Status();
    if (st != api::kOk) {
        mm->Free(spare);
        delete parting;
        return st;
    }
    SmsContainerRangeMapEntry* stopped = nullptr;  // the first run not processed
    for (SmsContainerRangeMapEntry* run = head->First; run != nullptr && st == api::kOk;
         run = run->Next) {
        // A run marked done has already had its decrement; going over it again would take a second
        // reference from clusters that others still use.
        if ((run->Flags & kCrmRunDone) != 0) {
            continue;
        }
        const bool hasData = (run->Flags & kCrmRunHasData) != 0;
        // The bucket gives the high part of the cluster number and the run gives the low part.
        // With a shift of 14, container 3 and offset 0x20 make cluster 0xC020.
        uint64_t at = base | (run->Offset & mask);
        uint64_t left = run->Length;
        while (left != 0) {
            RANGE part{};
            uint16_t count = 0;
            st = GetNextRange(ctx, RANGE{at, left}, &part, &count);
            if (st != api::kOk) {
                break;
            }
            // A run with checksum data is taken only whole: its data cannot
            // be parted from it.
            if (hasData && part.Length != left) {
                st = REFS_ERROR(log, api::kErrNotSupported, kSource);
                break;
            }
            // A shared part loses one reference and is cut from the front of its run. If the first
            // 4 clusters of a run {offset 100, length 10} are shared, they are decremented and the
            // run becomes {104, 6}. When the shared part is all that is left, the run is marked
            // done instead of shrinking to length 0.
            if (count != 0) {
                st = DecrementRefcount(ctx, part);
                if (st != api::kOk) {
                    break;
                }
                if (queuedClusters != nullptr) {
                    *queuedClusters =
                        *queuedClusters > part.Length ? *queuedClusters - part.Length : 0;
                }
                if (part.Length == left) {
                    run->Flags |= kCrmRunDone;
                } else {
                    run->Offset = uint16_t(run->Offset + part.Length);
                    run->Length = uint16_t(run->Length - part.Length);
                }
            } else if (part.Length != left) {
                // The unshared part goes on as a run of its own, to be freed.
                auto* piece = static_cast<SmsContainerRangeMapEntry*>(
                    mm->Malloc(sizeof(SmsContainerRangeMapEntry), api::kMallocZero));
                if (piece == nullptr) {
                    st = REFS_ERROR(log, api::kErrNoMemory, kSource);
                    break;
                }
                std::memset(piece, 0, sizeof(*piece));
                // For a run {100, 10} whose first 4 clusters are at 0, a piece {100, 4} is split
                // off and the run goes on as {104, 6}. The piece is put at the front of the list,
                // behind the walk, so it is not visited again and leaves with the processed runs
                // even if the walk stops later.
                piece->Offset = run->Offset;
                piece->Length = uint16_t(part.Length);
                piece->Flags = run->Flags & kCrmRunDeallocate;
                queue->InterlockedPushListEntry(head, piece);
                head->First = piece;
                run->Offset = uint16_t(run->Offset + part.Length);
                run->Length = uint16_t(run->Length - part.Length);
            }
            at += part.Length;
            left -= part.Length;
        }
        // The parts already handled have been cut from the run, so what stays queued is only the
        // remainder, and a later walk does not decrement them again.
        if (st != api::kOk) {
            stopped = run;
        }
    }

    // Everything before the run the walk stopped at leaves the queue for the
    // processed queue; that run and the ones after it stay.
    if (stopped == nullptr) {
        processed->MoveBucket(base, queue, &head, position);
    } else if (stopped != head->First) {
        // For runs A, B, C, D with the walk stopped at C, last becomes B, keptLast becomes D and
        // kept is 2. These are found while the list is still in one piece.
        SmsContainerRangeMapEntry* last = head->First;
        uint32_t kept = 1;
        while (last->Next != stopped) {
            last = last->Next;
        }
        for (SmsContainerRangeMapEntry* r = stopped; r->Next != nullptr; r = r->Next) {
            ++kept;
        }
        SmsContainerRangeMapEntry* keptLast = stopped;
        while (keptLast->Next != nullptr) {
            keptLast = keptLast->Next;
        }
        // The container number is read before the move, because MoveBucket gets the address of
        // head and the old bucket should not be relied on afterwards.
        const uint64_t container = head->Container();
        parting->MoveBucket(base, queue, &head, position);
        SmsContainerRangeMapListHead* moved = parting->PinInIndex(base);
        // The whole bucket was moved, so it is cut after the last processed run and its run count
        // lowered, from 4 to 2 in the case of A, B, C, D stopped at C. The front part is merged
        // into processed; the kept runs go back to the queue under the spare head with the
        // bucket's old flags.
        last->Next = nullptr;
        moved->Last = last;
        moved->RunCount -= kept;
        processed->Merge(parting);
        spare->Link.Key = container;
        spare->Flags = moved->Flags;
        queue->AddEntries(spare, stopped, keptLast, kept, &spare);
    }
    // The action is committed even when the walk stopped on an error. The runs before that point
    // have left the queue, so their decrements have to stand. The walk's own error is returned
    // first, and the commit's status only if the walk succeeded.
    const Result committed = action.Commit();
    // AddEntries was given the address of spare, so whatever head the pointer still holds after it
    // is freed here; on the other paths this is the unused allocation from the start.
    if (spare != nullptr) {
        mm->Free(spare);
    }
    parting->DeleteAll();
    delete parting;
    if (st == api::kOk) {
        st = committed;
    }
    return st;
}

// ---- the rollback of undo 31 ----

Result Refs3AbortRefcountUndo(CmsTrCtx* ctx, SmsUndoRecord* record) {
    if (ctx == nullptr || record == nullptr || record->Table == nullptr ||
        record->DataLength < sizeof(SmsRefcountUndo)) {
        return api::kNtInvalidParameter;
    }
    SmsRefcountUndo undo{};
    std::memcpy(&undo, record->SavedBytes(), sizeof(undo));
    if (undo.Length == 0 || undo.Amount == 0) {
        return api::kOk;
    }
    // The inverse is applied: a recorded decrement is undone by an increment and the other way
    // round.
    const bool increment = undo.Decrement != 0;
    CmsBlockRefcount* owner = ctx->Volume != nullptr ? ctx->Volume->GetBlockRefcount() : nullptr;
    // The volume's refcount object counts as the owner only if it works on the very table named in
    // the record. An in-place undo can do without an owner, but a whole-range undo cannot, since
    // it goes through AdjustRefcount.
    if (owner != nullptr && owner->Table() != record->Table) {
        owner = nullptr;
    }
    if (owner != nullptr) {
        // Counts may rise below, so cached zeros for these clusters are dropped before either path
        // changes anything.
        ForgetCachedZeros(ctx, owner->ZeroCache(), RANGE{undo.Start, undo.Length});
    }
    if (undo.ByDecrementRefcount == kWholeRange) {
        if (owner == nullptr) {
            return REFS_ERROR(ctx->Log(), api::kNtInvalidParameter, kSource);
        }
        return owner->AdjustRefcount(ctx, RANGE{undo.Start, undo.Length}, increment, undo.Amount);
    }
    // An in-place change of one array row's counts.
    SmsLookupStack stack{};
    SmsBlockRefcountMapEntry head{};
    uint8_t* value = nullptr;
    Result st = PinArrayForWrite(ctx, record->Table, undo.Start, &stack, &head, &value);
    if (st != api::kOk) {
        return REFS_ERROR(ctx->Log(), st, kSource);
    }
    // UpdateEntry builds its pieces inside one array row, so a run that reaches past the row found
    // now does not match the table and is refused before any slot is touched.
    if (undo.Start + undo.Length > head.End()) {
        ctx->CleanupLookupStack(&stack);
        return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
    }
    // The recorded amounts restore the counts exactly: a decrement by 2 of slots 3, 1, 0 left 1,
    // 0, 0 with records of 2 and 1, and adding these back gives 3, 1, 0.
    ApplyToArray(value, head.Start, undo.Start, undo.Start + undo.Length, increment, undo.Amount);
    if (stack.Page != nullptr) {
        stack.Page->ModificationCount += 1;
    }
    ctx->CleanupLookupStack(&stack);
    return api::kOk;
}

void Refs3InstallRefcountUndoHandlers() {
    // The undo records hold only data; this entry is what leads an abort to
    // Refs3AbortRefcountUndo. It has to be in place before a transaction that wrote such records
    // can be rolled back.
    CmsUndoDispatch::SetHandler(kRefs3UndoRefcount,
                                SmsUndoHandler{nullptr, Refs3AbortRefcountUndo, nullptr});
}

}  // namespace VOZD
