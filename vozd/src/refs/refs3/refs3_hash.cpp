/*
 * Chains records with 64-bit keys in singly linked lists, the list being picked by a hash modulo a
 * prime bucket count. Init must succeed before anything can be stored; until then lookups and
 * walks find nothing and Add refuses. Find, Delete and Next share a quick index that remembers the
 * link pointing at an entry, so a walk can unlink where it stands without a second search and
 * without losing its place. The bucket array belongs to the table, while entries leave it through
 * Delete or DeleteAll.
 */
#include "vozd/src/refs/refs3/refs3_hash.h"

#include <cstring>

namespace VOZD {

namespace {

// Bucket counts: increasing primes, each about a fifth above the last.
constexpr uint32_t kHashTableSizes[] = {
    3,       7,       11,      17,      23,      29,      37,      47,      59,
    71,      89,      107,     131,     163,     197,     239,     293,     353,
    431,     521,     631,     761,     919,     1103,    1327,    1597,    1931,
    2333,    2801,    3371,    4049,    4861,    5839,    7013,    8419,    10103,
    12143,   14591,   17519,   21023,   25229,   30293,   36353,   43627,   52361,
    62851,   75431,   90523,   108631,  130363,  156437,  187751,  225307,  270371,
    324449,  389357,  467237,  560689,  672827,  807403,  968897,  1162687, 1395263,
    1674319, 2009191, 2411033, 2893249, 3471899, 4166287, 4999559, 5999471, 7199369,
};
static_assert(sizeof(kHashTableSizes) / sizeof(kHashTableSizes[0]) == 72);

}  // namespace

// Frees the bucket array alone; entries still linked are not released, so an owner that leaves
// them to the table calls DeleteAll first.
CHashTable::~CHashTable() {
    if (m_buckets != nullptr)
        m_pMM->Free(m_buckets);
}

// Strictly above: 7 gives 11, and 7199369 or more gives that last prime.
uint32_t CHashTable::PrimeAbove(uint32_t wanted) {
    for (uint32_t size : kHashTableSizes) {
        if (size > wanted)
            return size;
    }
    return kHashTableSizes[sizeof(kHashTableSizes) / sizeof(kHashTableSizes[0]) - 1];
}

// Joins the upper halves of two linear congruential steps, whose low bits are the weaker ones. Key
// 1 gives 0x00010000 and 0x41C6, so 0x000141C6, which is bucket 5 of 7. Keys that differ only
// above bit 31 share a chain and are told apart by the full key comparison.
uint32_t CHashTable::Hash(uint64_t key) {
    const auto k = static_cast<uint32_t>(key);
    const uint32_t high = (k * 69069u + 1u) & 0xFFFF0000u;
    const uint32_t low = (k * 1103515245u + 12345u) >> 16;
    return high | low;
}

Result CHashTable::Init(uint32_t expectedEntries) {
    if (m_buckets != nullptr)
        return 0;
    uint32_t wanted = expectedEntries / 4;
    if (wanted < 3)
        wanted = 3;
    for (;;) {
        // For 1000 expected entries wanted is 250 and the count 293; if refused, 71, 17 and 7 are
        // tried before giving up.
        const uint32_t count = PrimeAbove(wanted);
        auto* buckets = static_cast<SmsHashEntry**>(
            m_pMM->Malloc(size_t{count} * sizeof(SmsHashEntry*), api::kMallocZero));
        if (buckets != nullptr) {
            std::memset(buckets, 0, size_t{count} * sizeof(SmsHashEntry*));
            m_buckets = buckets;
            m_bucketCount = count;
            m_entryCount = 0;
            return 0;
        }
        if (wanted <= 7)
            return api::kErrNoMemory;
        wanted /= 4;
    }
}

SmsHashEntry* CHashTable::Find(uint64_t key, SmsHashQuickIndex* position) const {
    if (m_buckets == nullptr)
        return nullptr;
    const uint32_t bucket = Hash(key) % m_bucketCount;
    SmsHashEntry** link = &m_buckets[bucket];
    for (SmsHashEntry* e = *link; e != nullptr; link = &e->Next, e = e->Next) {
        if (e->Key == key) {
            if (position != nullptr)
                *position = {e, link, bucket};
            return e;
        }
    }
    return nullptr;
}

bool CHashTable::Add(SmsHashEntry* entry, SmsHashEntry** existing) {
    if (existing != nullptr)
        *existing = nullptr;
    if (m_buckets == nullptr || entry == nullptr)
        return false;
    SmsHashEntry** link = &m_buckets[Hash(entry->Key) % m_bucketCount];
    for (SmsHashEntry* e = *link; e != nullptr; link = &e->Next, e = e->Next) {
        if (e->Key == entry->Key) {
            if (existing != nullptr)
                *existing = e;
            return false;
        }
    }
    // The duplicate search has left link at the null that ends the chain, so storing there
    // appends.
    entry->Next = nullptr;
    *link = entry;
    ++m_entryCount;
    return true;
}

SmsHashEntry* CHashTable::Delete(uint64_t key, SmsHashQuickIndex* position) {
    SmsHashQuickIndex found{};
    SmsHashQuickIndex* at = position;
    if (at == nullptr || at->Current == nullptr || at->Previous == nullptr) {
        if (Find(key, &found) == nullptr)
            return nullptr;
        at = &found;
    }
    // A filled quick index is trusted as it stands: Previous must still be the link to Current, so
    // it goes stale once the entry before it is removed.
    SmsHashEntry* e = at->Current;
    *at->Previous = e->Next;
    e->Next = nullptr;
    --m_entryCount;
    // The walk goes on with whatever now follows the link.
    at->Current = nullptr;
    if (position != nullptr && at != position)
        *position = *at;
    return e;
}

SmsHashEntry* CHashTable::Next(SmsHashQuickIndex* position) const {
    if (m_buckets == nullptr || position == nullptr)
        return nullptr;
    SmsHashEntry** link = nullptr;
    uint32_t bucket = position->Bucket;
    if (position->Current != nullptr)
        link = &position->Current->Next;
    else if (position->Previous != nullptr)
        link = position->Previous;
    if (link != nullptr && *link != nullptr) {
        *position = {*link, link, bucket};
        return position->Current;
    }
    // The chain is done: the first entry of the next bucket that has one. A
    // fresh quick index starts with its own bucket.
    if (link != nullptr)
        ++bucket;
    // At the end Bucket is set to the bucket count with both pointers null, which makes this loop
    // run zero times on later calls.
    for (; bucket < m_bucketCount; ++bucket) {
        if (m_buckets[bucket] != nullptr) {
            *position = {m_buckets[bucket], &m_buckets[bucket], bucket};
            return position->Current;
        }
    }
    *position = {nullptr, nullptr, m_bucketCount};
    return nullptr;
}

void CHashTable::DeleteAll(ReleaseCallback release, void* context) {
    if (m_buckets == nullptr)
        return;
    for (uint32_t b = 0; b < m_bucketCount; ++b) {
        SmsHashEntry* e = m_buckets[b];
        m_buckets[b] = nullptr;
        while (e != nullptr) {
            // Read before the release, which may free the entry.
            SmsHashEntry* next = e->Next;
            if (release != nullptr)
                release(e, context);
            else
                m_pMM->Free(e);
            e = next;
        }
    }
    m_entryCount = 0;
}

}  // namespace VOZD
