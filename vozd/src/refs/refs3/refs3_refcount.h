// Block reference counts: clusters shared by block cloning.
//
// The refcount table is a B+ table keyed by cluster ranges (the Range key
// rule: a search by a cluster finds the row that holds it). A cluster
// without a row has count 0, that is one owner; a count c means c extra
// owners. Whole blocks of 1024 clusters with one count share a range
// entry; a block whose clusters differ has an array entry with 1024
// counts. A zero cache of ranges known to have count 0 spares lookups.
//
// Range rows change through the table (its own undo records); the counts
// of an array entry change in place on the pinned page and are covered by
// undo records of kind 31, whose abort applies the inverse change, so an
// aborted transaction leaves every count as it found it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

struct SmsContainerRangeMapListHead;
struct SmsHashQuickIndex;

// Clusters of one block, the unit of array entries.
inline constexpr uint64_t kRefs3RefcountBlock = 1024;
// The highest count; a change that would pass it fails with
// api::kNtRefcountLimit.
inline constexpr uint16_t kRefs3RefcountMax = 8175;
inline constexpr uint32_t kRefs3RefcountEntryVersion = 1;
// Entry flags: the row is an array entry.
inline constexpr uint32_t kRefs3RefcountArray = 0x1;
inline constexpr uint32_t kRefs3RefcountRangeEntrySize = 32;
inline constexpr uint32_t kRefs3RefcountArrayEntrySize = 2080;
// Bytes of an array entry's key: its first 16 bytes.
inline constexpr uint32_t kRefs3RefcountKeySize = 16;
// The schema of the refcount table and its table identifier (low word).
inline constexpr uint32_t kRefs3RefcountSchemaId = 0xE0B0;
inline constexpr uint64_t kRefs3RefcountTableId = 5;
// The table flags Init adds.
inline constexpr uint32_t kRefs3RefcountTableFlags = 0x1040000;
// A zero cache with more entries is emptied before the next one is added.
inline constexpr uint32_t kRefs3RefcountCacheLimit = 10240;
// The start of the sentinel that stands for "no row after this one".
inline constexpr uint64_t kRefs3RefcountSentinelStart = 0x7FFFFFFFFFFFF800;
// Clusters the table can describe (a cache entry for "nothing after here"
// ends there).
inline constexpr uint64_t kRefs3RefcountClusterLimit = 0x7FFFFFFFFFFFFFFF;

// A refcount row, range form (32 bytes), and the 32-byte head of an array
// entry. The key is the first 16 bytes.
struct SmsBlockRefcountMapEntry {
    uint64_t Start;   // first cluster
    uint64_t Length;  // clusters
    uint32_t Version;
    uint32_t EntryFlags;  // kRefs3RefcountArray
    uint32_t Sum;         // array: the sum of its 1024 counts; range: 0
    uint16_t Count;       // range: every cluster's count; array: the first count
    uint16_t Next;        // array: the second count; range: 0

    bool IsArray() const { return (EntryFlags & kRefs3RefcountArray) != 0; }
    uint64_t End() const { return Start + Length; }
};
static_assert(sizeof(SmsBlockRefcountMapEntry) == kRefs3RefcountRangeEntrySize);
static_assert(offsetof(SmsBlockRefcountMapEntry, Length) == 8);
static_assert(offsetof(SmsBlockRefcountMapEntry, Version) == 16);
static_assert(offsetof(SmsBlockRefcountMapEntry, EntryFlags) == 20);
static_assert(offsetof(SmsBlockRefcountMapEntry, Sum) == 24);
static_assert(offsetof(SmsBlockRefcountMapEntry, Count) == 28);

// An array entry: one block, its 1024 counts from byte 28, 4 zero bytes.
struct SmsBlockRefcountArray {
    uint64_t Start;
    uint64_t Length;  // 1024
    uint32_t Version;
    uint32_t EntryFlags;
    uint32_t Sum;
    uint16_t Counts[kRefs3RefcountBlock];
    uint32_t Tail;  // 0
};
static_assert(sizeof(SmsBlockRefcountArray) == kRefs3RefcountArrayEntrySize);
static_assert(offsetof(SmsBlockRefcountArray, Sum) == 24);
static_assert(offsetof(SmsBlockRefcountArray, Counts) == 28);
static_assert(offsetof(SmsBlockRefcountArray, Tail) == 2076);

// The payload of undo records of kind 31 (20 bytes): a change of the
// counts of the range by the amount, downwards when Decrement is 1. With
// ByDecrementRefcount 0 the change was made in place in one array entry
// (its abort changes that entry back in place); with 1 it stands for a
// whole AdjustRefcount or DecrementRefcount change kept in the enclosing
// transaction (its abort applies the inverse through the table).
#pragma pack(push, 4)
struct SmsRefcountUndo {
    uint64_t Start;
    uint64_t Length;
    uint8_t Decrement;
    uint8_t ByDecrementRefcount;
    uint16_t Amount;
};
#pragma pack(pop)
static_assert(sizeof(SmsRefcountUndo) == 20);
static_assert(offsetof(SmsRefcountUndo, Decrement) == 16);
static_assert(offsetof(SmsRefcountUndo, ByDecrementRefcount) == 17);
static_assert(offsetof(SmsRefcountUndo, Amount) == 18);

class CmsBlockRefcount : public UMemBased {
public:
    // Zeroed, entry version 1, the zero cache in equal-value mode. The
    // volume is not owned.
    CmsBlockRefcount(api::IBaseMemoryManager* mm, CFileSystemRefs* volume);
    // Releases the table and empties the zero cache.
    ~CmsBlockRefcount();
    CmsBlockRefcount(const CmsBlockRefcount&) = delete;
    CmsBlockRefcount& operator=(const CmsBlockRefcount&) = delete;

    // Opens (open) the refcount table at root, or creates it (root's tuple
    // is the new root page's place; without one a page comes from the small
    // allocator). Without a schema: the volume schema table's entry 0xE0B0
    // when its rows can hold an array entry, else a built-in one. kErrNoMemory when
    // the composite or the table cannot be made; else CreateIndex's status.
    Result Init(CmsTrCtx* ctx, const LcnWithChecksum* root, bool open,
                const SmsSchemaAndProperty* schema = nullptr);

    // Zero cache. InitCache: an empty table means count 0 everywhere.
    Result InitCache(CmsTrCtx* ctx);
    Result AddZeroRangeToCache(CmsTransactionCore* core, const RANGE& range);
    // 0 with out = {range start, the cached run from there clipped to the
    // range, count 0}; kNtNotFound when the cache does not hold the start.
    Result LookupCache(CmsTransactionCore* core, const RANGE& range, SmsBlockRefcountMapEntry* out);

    // The longest run from the range's start with one count (cache first;
    // kNtMoreProcessingRequired without a context on a miss).
    Result GetNextRange(CmsTrCtx* ctx, const RANGE& range, RANGE* out, uint16_t* count);
    // The row view of the range's start; found says whether a row holds it.
    // A corrupt table answers the range as shared (count 8175) with 0.
    Result GetRefcountMapForRange(CmsTrCtx* ctx, const RANGE& range, SmsBlockRefcountMapEntry* out,
                                  bool* found);

    // Changes the count of every cluster of the range by amount, in one
    // top-level action (aborted on failure: nothing changes).
    // kNtRefcountLimit when a count would pass 8175.
    Result AdjustRefcount(CmsTrCtx* ctx, const RANGE& range, bool increment, uint16_t amount);
    // AdjustRefcount downwards by 1 with an undo record for the range.
    Result DecrementRefcount(CmsTrCtx* ctx, const RANGE& range);

    // Row-level changes.
    Result InsertEntry(CmsTrCtx* ctx, const SmsBlockRefcountMapEntry& entry);
    Result InsertEntryArray(CmsTrCtx* ctx, const SmsBlockRefcountMapEntry& entry);
    Result UpdateEntry(CmsTrCtx* ctx, const SmsBlockRefcountMapEntry& entry, bool increment,
                       uint16_t amount);
    Result DeleteEntry(CmsTrCtx* ctx, const RANGE& range);

    // Runs a delete queue through the table: shared parts lose one count
    // and leave the queue as done; unshared parts stay queued to be freed.
    // Processed entries move to the processed queue. *queuedClusters (may
    // be null) is the owner's count of queued clusters.
    Result ProcessDeleteQueue(CmsTrCtx* ctx, CmsContainerRangeMap* queue,
                              CmsContainerRangeMap* processed, uint64_t* queuedClusters = nullptr);
    Result ProcessDeleteQueueEntry(CmsTrCtx* ctx, CmsContainerRangeMap* queue,
                                   SmsContainerRangeMapListHead* head, SmsHashQuickIndex* position,
                                   CmsContainerRangeMap* processed, uint64_t* queuedClusters);

    // Cuts a row to a range: the 32-byte buffer gets the range and the
    // row's version, flags, sum and count; out = {16-byte key, 32 bytes}.
    // kNtInvalidParameter for a buffer under 32 bytes or a short row.
    static Result SpliceRangeOnAbort(CmsTrCtx* ctx, const CmsRow& row, const RANGE& range,
                                     void* buffer, uint32_t length, CmsRow* out);

    CmsBPlusTable* Table() const { return m_table; }
    CmsRangeMap& ZeroCache() { return m_zeroCache; }
    uint32_t EntryVersion() const { return m_entryVersion; }
    void SetEntryVersion(uint32_t version) { m_entryVersion = version; }

private:
    // The row holding cluster, else the next one, pinned (write: for
    // writing) into the stack: found says which; kNtNotFound when there is
    // none after it either. The stack is cleaned on failure.
    Result PinRowAtOrAfter(CmsTrCtx* ctx, uint64_t cluster, bool write, SmsLookupStack* stack,
                           SmsBlockRefcountMapEntry* row, bool* contains, void** rowData,
                           uint32_t* rowLength);
    Result InsertRangeRow(CmsTrCtx* ctx, const SmsBlockRefcountMapEntry& entry);
    // AdjustRefcount's change in its top-level action, without the
    // transaction's records.
    Result AdjustInAction(CmsTrCtx* ctx, const RANGE& range, bool increment, uint16_t amount);

    CFileSystemRefs* m_volume;
    CmsBPlusTable* m_table = nullptr;
    CmsRangeMap m_zeroCache;
    uint32_t m_entryVersion = kRefs3RefcountEntryVersion;
    // The built-in schema record of the table (head and definition).
    alignas(8) uint8_t m_schema[80] = {};
};

// The rollback of undo 31: the inverse change applied in place to the
// array entry of the record's table (the record of DecrementRefcount's
// whole range does nothing).
Result Refs3AbortRefcountUndo(CmsTrCtx* ctx, SmsUndoRecord* record);
// Sets the dispatch row of undo 31.
void Refs3InstallRefcountUndoHandlers();

}  // namespace VOZD
