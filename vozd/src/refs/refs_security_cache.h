// The 128-slot cache of shared security descriptors both volume kinds
// keep: a descriptor's slot is its hash's low bits, each slot holds one
// reference of its entry, and entries are freed with their last reference.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs1_security.h"

namespace VOZD {

struct CmsRow;

namespace refs_security {

inline constexpr uint32_t kCacheSlots = 128;
using CacheSlots = RefsSecurityShared* [kCacheSlots];

inline uint32_t SlotOf(uint32_t hash) {
    return hash & (kCacheSlots - 1);
}

// The entry holds exactly these descriptor bytes.
bool SameBytes(const RefsSecurityShared* entry, const void* descriptor, uint32_t length);

// A security row's value as it comes from disk: at least the head, and the
// head's length the value's own.
bool RowValueSound(const CmsRow& row);

// The row found under a pair is that pair's, and its descriptor bytes give
// the pair's hash: anything else is damage, never a descriptor to hand out.
bool RowHoldsPair(const CmsRow& row, const RefsSecurity& pair);

// What a row met among the rows of a hash tells the search for an entry's
// bytes. On kSame the entry takes the row's pair.
enum class RowMatch { kOther, kSame, kDamaged };
RowMatch MatchRow(const CmsRow& found, RefsSecurityShared* entry);

// The cached entry of the hash when it holds these bytes, else null.
RefsSecurityShared* FindCached(const CacheSlots& slots, const void* descriptor, uint32_t length,
                               uint32_t hash);

// The cached entry for the descriptor, or a new one without references
// (not cached; `reserved` marks where it came from). Null for a length no
// row can hold or when memory is short.
RefsSecurityShared* FindOrMakeEntry(const CacheSlots& slots, api::IBaseMemoryManager* mm,
                                    const void* descriptor, uint32_t length, uint32_t reserved);

// Puts the entry in its slot with a reference of the slot's own; the
// entry it replaces loses the slot's reference.
void AddCached(CacheSlots& slots, api::IBaseMemoryManager* mm, RefsSecurityShared* entry);

// Drops one reference and clears the caller's pointer; the last reference
// frees the entry (and clears a slot still naming it).
void RemoveReference(CacheSlots& slots, api::IBaseMemoryManager* mm, RefsSecurityShared** entry);

}  // namespace refs_security
}  // namespace VOZD
