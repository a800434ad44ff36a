// The hash index of pages (keyed by cluster tuple) and of entries keyed by
// 64 bits: a chained hash whose bucket count is fixed by Init for the life of
// the table. Entries are the caller's records with an SmsHashEntry first; the
// table links them and never copies them.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

// The head of every hashed record: the chain link, then the key.
struct SmsHashEntry {
    SmsHashEntry* Next;
    uint64_t Key;
};

// Where a Find or a walk stands. Previous is the link that points at
// Current (the bucket anchor or the previous entry's Next), so Delete
// through it needs no second search. A zeroed quick index starts a walk at
// the first bucket; after Delete through it, Current is null and the walk
// goes on with the entry that took the removed one's place.
struct SmsHashQuickIndex {
    SmsHashEntry* Current;
    SmsHashEntry** Previous;
    uint32_t Bucket;
};

class CHashTable : public UMemBased {
public:
    // Called for every entry by DeleteAll; without one the entry is freed
    // through the table's memory manager.
    using ReleaseCallback = void (*)(SmsHashEntry* entry, void* context);

    explicit CHashTable(api::IBaseMemoryManager* mm) : UMemBased(mm) {}
    ~CHashTable();
    CHashTable(const CHashTable&) = delete;
    CHashTable& operator=(const CHashTable&) = delete;

    // Sizes and zeroes the buckets for about expected entries (a quarter as
    // many buckets, rounded up to a prime of the size list); a manager that
    // refuses is asked for ever smaller arrays before kErrNoMemory. A table
    // already sized keeps its buckets (and its entries).
    Result Init(uint32_t expectedEntries);

    // The entry with the key, or null; position (when given) says where it
    // was found.
    SmsHashEntry* Find(uint64_t key, SmsHashQuickIndex* position = nullptr) const;
    // False, and the present entry in existing, when the key is present: the
    // table is left as it was. True: appended at its chain's end.
    bool Add(SmsHashEntry* entry, SmsHashEntry** existing = nullptr);
    // Unlinks the quick index's current entry (the key is not looked at
    // then), else the entry with the key. Returns it (not freed) or null.
    SmsHashEntry* Delete(uint64_t key, SmsHashQuickIndex* position = nullptr);
    // The next entry of a walk over all buckets in bucket order; null at the
    // end (and on every call after it).
    SmsHashEntry* Next(SmsHashQuickIndex* position) const;
    // Hands every entry to release (or frees it) and empties the buckets.
    void DeleteAll(ReleaseCallback release = nullptr, void* context = nullptr);

    uint32_t BucketCount() const { return m_bucketCount; }
    uint32_t EntryCount() const { return m_entryCount; }
    bool IsInitialized() const { return m_buckets != nullptr; }

    // The bucket a key falls into; only its low 32 bits count.
    static uint32_t Hash(uint64_t key);
    // The first prime of the size list above wanted (the largest when none).
    static uint32_t PrimeAbove(uint32_t wanted);

private:
    SmsHashEntry** m_buckets = nullptr;
    uint32_t m_bucketCount = 0;
    uint32_t m_entryCount = 0;
};

}  // namespace VOZD
