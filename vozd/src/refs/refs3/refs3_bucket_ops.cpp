// Bucket-level steps of the B+ table's row changes: slots, compaction,
// moves of entries between buckets, key hints and the split point. They
// work on buckets that passed their bounds check or that were formatted
// here, and never look outside [header, header + bucket length).
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree_write.h"

namespace VOZD {

namespace {

uint32_t EntryOffsetOf(const SmsIndexHeader* header, uint32_t slot) {
    return header->Slot(slot) & 0xFFFFu;
}

}  // namespace

uint32_t Refs3EntrySize(const CmsRow* row, bool compact) {
    return SmsIndexEntry::SizeFor(row, compact);
}

SmsIndexHeader* Refs3InitChildBucket(uint8_t* bucket, uint32_t bucketSize, uint8_t level,
                                     uint8_t bucketFlags, uint32_t keyHintBase) {
    const uint32_t offset = kRefs3ChildHeaderOffset;
    std::memcpy(bucket, &offset, 4);
    std::memset(bucket + 4, 0, 4);
    auto* header = reinterpret_cast<SmsIndexHeader*>(bucket + offset);
    // The bucket is the page body: the page less its 80-byte header, less
    // the 8 bytes before the index header.
    header->InitEmpty(bucketSize - kRefs3PageHeaderSize - offset, level, bucketFlags);
    header->KeyHintBase = keyHintBase;
    return header;
}

uint64_t Refs3KeyFirst64(const uint8_t* key, uint32_t keyLength) {
    uint64_t v = 0;
    std::memcpy(&v, key, keyLength < 8 ? keyLength : 8);
    return v;
}

uint16_t Refs3KeyHint(const SmsIndexHeader* header, const uint8_t* key, uint32_t keyLength,
                      bool endMarker) {
    if (endMarker || (header->BucketFlags & kRefs3BucketKeyHints) == 0) {
        return kRefs3NoKeyHint;
    }
    return uint16_t(Refs3KeyFirst64(key, keyLength) - header->KeyHintBase);
}

void Refs3CompactBucket(SmsIndexHeader* header) {
    uint8_t* base = header->Base();
    const uint32_t count = header->KeyCount;
    // Entries move down in the order of their offsets, so that no entry is
    // written over before it has moved.
    uint32_t at = header->EntryStart;
    uint32_t lastOffset = 0;
    for (uint32_t moved = 0; moved < count; ++moved) {
        uint32_t best = count;
        uint32_t bestOffset = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t o = EntryOffsetOf(header, i);
            if ((moved == 0 || o > lastOffset) && o < bestOffset) {
                best = i;
                bestOffset = o;
            }
        }
        if (best == count) {
            break;
        }
        lastOffset = bestOffset;
        auto* e = reinterpret_cast<SmsIndexEntry*>(base + bestOffset);
        const uint32_t size = e->StoredLength();
        if (bestOffset != at) {
            std::memmove(base + at, base + bestOffset, size);
        }
        header->SetSlot(best, uint16_t(at), uint16_t(header->Slot(best) >> 16));
        // Later entries lie above lastOffset in their old places; the new
        // place of this one never reaches them.
        at += size;
    }
    header->EntryEnd = at;
}

void Refs3InsertSlot(SmsIndexHeader* header, uint32_t slot, uint32_t entryOffset, uint16_t hint) {
    uint8_t* base = header->Base();
    const uint32_t kio = header->KeyIndexOffset;
    std::memmove(base + kio - kRefs3SlotSize, base + kio, size_t{kRefs3SlotSize} * slot);
    header->KeyIndexOffset = kio - kRefs3SlotSize;
    header->KeyCount += 1;
    header->SetSlot(slot, uint16_t(entryOffset), hint);
}

void Refs3RemoveSlot(SmsIndexHeader* header, uint32_t slot) {
    uint8_t* base = header->Base();
    const uint32_t offset = EntryOffsetOf(header, slot);
    auto* e = reinterpret_cast<SmsIndexEntry*>(base + offset);
    const uint32_t size = e->StoredLength();
    e->Flags |= kRefs3EntryDeleted;
    header->FreeBytes += size + kRefs3SlotSize;
    if (offset + size == header->EntryEnd) {
        header->EntryEnd = offset;
    }
    const uint32_t kio = header->KeyIndexOffset;
    std::memmove(base + kio + kRefs3SlotSize, base + kio, size_t{kRefs3SlotSize} * slot);
    header->KeyIndexOffset = kio + kRefs3SlotSize;
    header->KeyCount -= 1;
}

void MoveIndexEntries(SmsIndexHeader* target, SmsIndexHeader* source, uint32_t first,
                      uint32_t count, bool keepKeyHints, api::IBaseMemoryManager* /*mm*/) {
    uint8_t* to = target->Base();
    target->KeyIndexOffset -= kRefs3SlotSize * count;
    target->KeyCount += count;
    for (uint32_t i = 0; i < count; ++i) {
        const SmsIndexEntry* e = source->EntryAt(first + i);
        const uint32_t size = e->StoredLength();
        const uint32_t at = target->EntryEnd;
        std::memcpy(to + at, e, size);
        auto* copy = reinterpret_cast<SmsIndexEntry*>(to + at);
        const uint16_t hint =
            keepKeyHints ? Refs3KeyHint(target, copy->KeyBytes(), copy->KeyLen(), copy->IsEnd())
                         : kRefs3NoKeyHint;
        target->SetSlot(i, uint16_t(at), hint);
        target->EntryEnd = at + size;
        target->FreeBytes -= size + kRefs3SlotSize;
    }
}

void Refs3AppendEntries(SmsIndexHeader* target, SmsIndexHeader* source, uint32_t first,
                        uint32_t count) {
    uint8_t* to = target->Base();
    const uint32_t existing = target->KeyCount;
    const uint32_t kio = target->KeyIndexOffset;
    std::memmove(to + kio - kRefs3SlotSize * count, to + kio, size_t{kRefs3SlotSize} * existing);
    target->KeyIndexOffset = kio - kRefs3SlotSize * count;
    target->KeyCount = existing + count;
    for (uint32_t i = 0; i < count; ++i) {
        const SmsIndexEntry* e = source->EntryAt(first + i);
        const uint32_t size = e->StoredLength();
        const uint32_t at = target->EntryEnd;
        std::memcpy(to + at, e, size);
        target->SetSlot(existing + i, uint16_t(at), kRefs3NoKeyHint);
        target->EntryEnd = at + size;
        target->FreeBytes -= size + kRefs3SlotSize;
    }
}

void MmsMarkIndexEntriesDeleted(SmsIndexHeader* header, uint32_t first, uint32_t count,
                                api::IBaseMemoryManager* /*mm*/) {
    // From the last to the first, so that each removal leaves the slots of
    // the ones still to go where they were.
    for (uint32_t i = count; i > 0; --i) {
        Refs3RemoveSlot(header, first + i - 1);
    }
}

uint32_t Refs3SplitSlot(const SmsIndexHeader* header, uint32_t e, uint32_t newSize,
                        uint32_t splitPercent) {
    const uint32_t n = header->KeyCount;
    const uint64_t area = Refs3BucketArea(header);
    const int64_t need = int64_t{newSize} - int64_t{header->FreeBytes} + 20;
    const uint64_t wanted = area * splitPercent / 100;
    // Item k of n + 1: the new row at e, the entries around it.
    auto itemSize = [&](uint32_t k) -> uint64_t {
        if (k == e) {
            return uint64_t{newSize} + kRefs3SlotSize;
        }
        const uint32_t slot = k < e ? k : k - 1;
        return uint64_t{header->EntryAt(slot)->StoredLength()} + kRefs3SlotSize;
    };
    uint64_t sum = 0;
    uint32_t i = 0;
    uint32_t m = n + 1;
    bool reached = false;
    while (i <= n) {
        if (reached && !(i < m || sum < wanted)) {
            break;
        }
        sum += itemSize(i);
        ++i;
        if (!reached && int64_t(sum) >= need) {
            reached = true;
            m = i;
        }
    }
    uint32_t g = m >= i ? i - 1 : i - 2;
    // Both halves keep at least one item.
    if (g >= n) {
        g = n - 1;
    }
    if (header->IsInner()) {
        if (g < e) {
            g = g < 1 ? 1 : g;
        } else if (n >= 2 && g > n - 2) {
            g = n - 2;
        }
    }
    return g;
}

}  // namespace VOZD
