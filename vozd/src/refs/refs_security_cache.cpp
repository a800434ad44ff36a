/*
 * Keeps shared security descriptors in a direct-mapped table and checks descriptor rows before an
 * entry takes its identity from one. FindOrMakeEntry returns the slot's entry on a full byte
 * match, or else a new entry with a count of 0 that the table does not know yet. MatchRow can give
 * that entry the index of a row with the same bytes, and AddCached then puts it in its slot with a
 * reference. RemoveReference is where entries are freed, also when AddCached pushes one out.
 */
#include "vozd/src/refs/refs_security_cache.h"

#include <cstring>

#include "vozd/src/refs/refs_rows.h"

namespace VOZD::refs_security {

bool SameBytes(const RefsSecurityShared* entry, const void* descriptor, uint32_t length) {
    // The length test comes first, so memcmp reads no further than either buffer, and an empty
    // descriptor may come with a null pointer.
    return entry->DescriptorLength() == length &&
           (length == 0 || std::memcmp(entry->Descriptor(), descriptor, length) == 0);
}

bool RowValueSound(const CmsRow& row) {
    if (row.Value == nullptr || row.ValueLength < kRefsSecurityRowHeadBytes) {
        return false;
    }
    RefsSecurityRowHead head;
    // The head is copied out because row bytes carry no promise of alignment.
    std::memcpy(&head, row.Value, sizeof(head));
    return head.RowLength == row.ValueLength;
}

bool RowHoldsPair(const CmsRow& row, const RefsSecurity& pair) {
    if (!RowValueSound(row)) {
        return false;
    }
    RefsSecurityRowHead head;
    std::memcpy(&head, row.Value, sizeof(head));
    // The stored pair alone is not enough: the hash is computed again from the descriptor bytes,
    // so a changed descriptor under an intact head is refused.
    return head.Security.SecurityHash == pair.SecurityHash &&
           head.Security.SecurityIndex == pair.SecurityIndex &&
           RefsSecurityHash(row.Value + kRefsSecurityRowHeadBytes,
                            row.ValueLength - kRefsSecurityRowHeadBytes) == pair.SecurityHash;
}

RowMatch MatchRow(const CmsRow& found, RefsSecurityShared* entry) {
    if (found.Key.Length != sizeof(RefsSecurityKey) || found.Key.Data == nullptr) {
        return RowMatch::kDamaged;
    }
    if (!RowValueSound(found)) {
        return RowMatch::kOther;
    }
    RefsSecurityKey key;
    std::memcpy(&key, found.Key.Data, sizeof(key));
    RefsSecurityRowHead head;
    std::memcpy(&head, found.Value, sizeof(head));
    // Key and value each carry the pair, so a difference between them means damage, whatever the
    // descriptor holds.
    if (head.Security.SecurityHash != key.SecurityHash ||
        head.Security.SecurityIndex != key.SecurityIndex) {
        return RowMatch::kDamaged;
    }
    if (head.RowLength != entry->RowLength ||
        !SameBytes(entry, found.Value + kRefsSecurityRowHeadBytes,
                   found.ValueLength - kRefsSecurityRowHeadBytes)) {
        return RowMatch::kOther;
    }
    // A new entry knows its hash but has index 0; the index already in use for these bytes comes
    // from the row.
    entry->Security = head.Security;
    entry->RowLength = head.RowLength;
    return RowMatch::kSame;
}

RefsSecurityShared* FindCached(const CacheSlots& slots, const void* descriptor, uint32_t length,
                               uint32_t hash) {
    RefsSecurityShared* entry = slots[SlotOf(hash)];
    // Hashes 0x05 and 0x85 share slot 5, and different descriptors can share a hash, so both hash
    // and bytes are compared.
    if (entry == nullptr || entry->Security.SecurityHash != hash ||
        !SameBytes(entry, descriptor, length)) {
        return nullptr;
    }
    return entry;
}

RefsSecurityShared* FindOrMakeEntry(const CacheSlots& slots, api::IBaseMemoryManager* mm,
                                    const void* descriptor, uint32_t length, uint32_t reserved) {
    if (descriptor == nullptr && length != 0) {
        return nullptr;
    }
    const uint32_t hash = RefsSecurityHash(descriptor, length);
    RefsSecurityShared* hit = FindCached(slots, descriptor, length, hash);
    if (hit != nullptr) {
        return hit;
    }
    // Subtracting from the constant avoids the 32-bit wrap that adding the head to a huge length
    // could cause.
    if (length > kRefsSecurityMaxRowLength - kRefsSecurityRowHeadBytes) {
        return nullptr;
    }
    auto* entry = static_cast<RefsSecurityShared*>(
        mm->Malloc(RefsSecuritySharedBytes(length), api::kMallocZero));
    if (entry == nullptr) {
        return nullptr;
    }
    std::memset(entry, 0, RefsSecuritySharedBytes(length));
    entry->Reserved = reserved;
    entry->Security.SecurityHash = hash;
    entry->RowLength = length + kRefsSecurityRowHeadBytes;
    if (length != 0) {
        std::memcpy(entry->Descriptor(), descriptor, length);
    }
    return entry;
}

void AddCached(CacheSlots& slots, api::IBaseMemoryManager* mm, RefsSecurityShared* entry) {
    if (entry == nullptr) {
        return;
    }
    RefsSecurityShared*& slot = slots[SlotOf(entry->Security.SecurityHash)];
    if (slot == entry) {
        return;
    }
    // The new reference and the slot are set before the old entry goes, so RemoveReference finds
    // the new entry in the slot and leaves it there.
    ++entry->RefCount;
    RefsSecurityShared* old = slot;
    slot = entry;
    RemoveReference(slots, mm, &old);
}

void RemoveReference(CacheSlots& slots, api::IBaseMemoryManager* mm, RefsSecurityShared** entry) {
    if (entry == nullptr || *entry == nullptr) {
        return;
    }
    RefsSecurityShared* e = *entry;
    *entry = nullptr;
    // An entry that was never cached has count 0; it is freed below without the count wrapping.
    if (e->RefCount != 0) {
        --e->RefCount;
    }
    if (e->RefCount == 0) {
        // A slot never holds an entry without its own reference; one that
        // does anyway is cleared rather than left dangling.
        RefsSecurityShared*& slot = slots[SlotOf(e->Security.SecurityHash)];
        if (slot == e) {
            slot = nullptr;
        }
        mm->Free(e);
    }
}

}  // namespace VOZD::refs_security
