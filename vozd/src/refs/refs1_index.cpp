// Index entries, node checks and the walk of a root bucket.
#include "vozd/src/refs/refs1_index.h"

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

namespace {

// The key is stored once when it lies wholly inside the data and its offset
// there still fits the entry's 16-bit key offset.
bool KeyInsideData(const void* key, uint32_t keyLength, const void* data, uint32_t dataLength) {
    const auto k = reinterpret_cast<uintptr_t>(key);
    const auto d = reinterpret_cast<uintptr_t>(data);
    if (data == nullptr || key == nullptr || k < d) {
        return false;
    }
    if (uint64_t(k - d) + keyLength > dataLength) {
        return false;
    }
    return SmsIndexEntry1::kFixedSize + (k - d) <= 0xFFFF;
}

// The stack's entry at its position, or none past the last slot.
void SetPosition(SmsLookupStack1* stack, uint32_t position) {
    // A position equal to SlotCount is legal and means a place after the last entry; Entry is null
    // there because EntryAt would read past the slot array.
    stack->Position = position;
    stack->Entry = position < stack->Node->SlotCount ? stack->Node->EntryAt(position) : nullptr;
}

}  // namespace

// Returns 0 when the row cannot be held. A separate 5-byte key with 10 data bytes takes 16 + 8 +
// 16 = 40 bytes; the same key inside the data takes 16 + 16 = 32.
uint32_t SmsIndexEntry1::SizeFor(const void* key, uint32_t keyLength, const void* data,
                                 uint32_t dataLength) {
    if (keyLength > 0xFFFF) {
        return 0;
    }
    uint64_t keyArea = kFixedSize;
    if (!KeyInsideData(key, keyLength, data, dataLength)) {
        keyArea += Refs1Align8(uint64_t{keyLength});
    }
    const uint64_t total = keyArea + Refs1Align8(uint64_t{dataLength});
    return total > 0xFFFFFFF8u ? 0 : uint32_t(total);
}

// Makes the same KeyInsideData choice as SizeFor, so both need the same pointers and lengths, or
// the entry may outgrow its buffer.
void SmsIndexEntry1::Initialize(const void* key, uint32_t keyLength, const void* data,
                                uint32_t dataLength, uint16_t flags, uint32_t zeroTail) {
    uint32_t keyArea = kFixedSize;
    if (KeyInsideData(key, keyLength, data, dataLength)) {
        DataOffset = uint16_t(kFixedSize);
        KeyOffset = uint16_t(
            kFixedSize + (reinterpret_cast<uintptr_t>(key) - reinterpret_cast<uintptr_t>(data)));
    } else {
        KeyOffset = uint16_t(kFixedSize);
        if (keyLength > 0) {
            const uint32_t padded = Refs1Align8(keyLength);
            // The last 8 bytes of the padded key area are cleared before the copy so that the
            // padding holds zeros: a 5-byte key fills bytes 16 to 20 and leaves 21 to 23 zero.
            std::memset(Base() + kFixedSize + padded - 8, 0, 8);
            std::memcpy(Base() + kFixedSize, key, keyLength);
            keyArea += padded;
        }
        DataOffset = uint16_t(keyArea);
    }
    Length = keyArea + Refs1Align8(dataLength);
    KeyLength = uint16_t(keyLength);
    Flags = flags;
    DataLength = dataLength;
    if (dataLength > 0) {
        std::memset(Base() + keyArea + Refs1Align8(dataLength) - 8, 0, 8);
        const uint32_t zeros = zeroTail > dataLength ? dataLength : zeroTail;
        // The data may overlap the entry when a caller rebuilds an entry from
        // its own bytes; memmove keeps that sound.
        std::memmove(Base() + keyArea, data, dataLength - zeros);
        std::memset(Base() + keyArea + (dataLength - zeros), 0, zeros);
    }
}

void SmsIndexEntry1::MmsInitializeIndexEntry(const CmsRow& row, uint16_t flags, uint32_t zeroTail) {
    Initialize(row.Key.Data, row.Key.Length, row.Value, row.ValueLength, flags, zeroTail);
}

bool SmsIndexEntry1::FitsIn(uint32_t available) const {
    // The space is tested first because Length itself lies in the fixed fields and may not be read
    // from a shorter area.
    if (available < kFixedSize || Length < kFixedSize || Length > available) {
        return false;
    }
    if (KeyLength > 0 && (KeyOffset < kFixedSize || uint32_t(KeyOffset) + KeyLength > Length)) {
        return false;
    }
    if (DataLength > 0 && (DataOffset < kFixedSize || uint64_t(DataOffset) + DataLength > Length)) {
        return false;
    }
    return true;
}

// Writes the header alone; the bytes behind it keep their content. The length must be at least 32,
// or FreeBytes wraps. A 4096-byte node starts with 4064 free bytes.
void SmsIndexHeader1::InitEmpty(uint32_t length, uint8_t level, uint8_t nodeFlags) {
    EntryStart = kSize;
    EntryEnd = kSize;
    FreeBytes = length - kSize;
    Level = level;
    NodeFlags = nodeFlags;
    Reserved1 = 0;
    Reserved2 = 0;
    SlotOffset = length;
    SlotCount = 0;
    NodeEnd = length;
    Reserved3 = 0;
}

// The tests build on each other: NodeEnd is bounded first, then the entry area, then the slot
// array, and only then are slots and entries read. Key order, overlapping entries and the exact
// FreeBytes value are not checked.
Result SmsIndexHeader1::Validate(uint32_t available) const {
    if (available < kSize || NodeEnd < kSize || NodeEnd > available) {
        return api::kNtCorruptTable;
    }
    if (EntryStart < kSize || EntryStart > EntryEnd || EntryEnd > NodeEnd) {
        return api::kNtCorruptTable;
    }
    // The product is 64-bit; in 32 bits a SlotCount of 0x40000000 would give 0 and pass.
    if (SlotOffset < EntryEnd || uint64_t(SlotOffset) + 4ull * SlotCount > NodeEnd) {
        return api::kNtCorruptTable;
    }
    if (FreeBytes > NodeEnd - kSize) {
        return api::kNtCorruptTable;
    }
    for (uint32_t i = 0; i < SlotCount; ++i) {
        const uint32_t off = SlotValue(i);
        if (off < EntryStart || off > EntryEnd || (off & 7u) != 0) {
            return api::kNtCorruptTable;
        }
        const auto* e = reinterpret_cast<const SmsIndexEntry1*>(Base() + off);
        if (EntryEnd - off < SmsIndexEntry1::kFixedSize || !e->FitsIn(EntryEnd - off)) {
            return api::kNtCorruptTable;
        }
        // The first test guards the second, as the blob length is read from bytes 12 to 15 of the
        // value. A blob of 8 bytes needs a DataLength of at least 24.
        if (IsIndex()) {
            // Every entry of an index node carries a whole child reference.
            if (e->DataLength < kRefs1ChildRefHead ||
                uint64_t(kRefs1ChildRefHead) + Refs1ChildBlobLength(e->DataBytes()) >
                    e->DataLength) {
                return api::kNtCorruptTable;
            }
        }
    }
    return api::kOk;
}

SmsIndexRoot1* FindIndexRootInBucket(uint8_t* first, const uint8_t* lower, const uint8_t* end,
                                     uint16_t rootId) {
    if (first == nullptr || end == nullptr) {
        return nullptr;
    }
    const uintptr_t lo = reinterpret_cast<uintptr_t>(lower != nullptr ? lower : first);
    const uintptr_t hi = reinterpret_cast<uintptr_t>(end);
    uintptr_t cur = reinterpret_cast<uintptr_t>(first);
    for (;;) {
        if (cur < lo || cur >= hi || hi - cur < SmsIndexRoot1::kMinimum || (cur & 7u) != 0) {
            return nullptr;
        }
        auto* root =
            reinterpret_cast<SmsIndexRoot1*>(first + (cur - reinterpret_cast<uintptr_t>(first)));
        const uint64_t room = hi - cur;
        // The node header must be known to lie inside the area before its NodeEnd is read below.
        if (root->Length < SmsIndexRoot1::kSize || (root->Length & 7u) != 0 ||
            uint64_t(root->Length) + SmsIndexHeader1::kSize > room) {
            return nullptr;
        }
        const uint32_t nodeEnd = root->Node()->NodeEnd;
        if (nodeEnd < SmsIndexHeader1::kSize || uint64_t(root->Length) + nodeEnd > room) {
            return nullptr;
        }
        // Tested before the last-record flag so that the last record can match too. Asking for id
        // 0 yields the first free record.
        if (root->RootId == rootId) {
            return root;
        }
        if ((root->Flags & kRefs1RootLast) != 0) {
            return nullptr;
        }
        // NodeEnd need not be a multiple of 8, so it is padded to keep the next record aligned:
        // Length 40 and NodeEnd 100 step by 40 + 104 = 144.
        const uint64_t step = uint64_t(root->Length) + Refs1Align8(uint64_t{nodeEnd});
        if (step == 0 || step >= room) {
            return nullptr;
        }
        cur += uintptr_t(step);
    }
}

// ---- binary search ----------------------------------------------------------

bool BinarySearchIndex(CmsTransactionCore1* core, SmsLookupStack1* stack) {
    // Leaves the stack at the matching slot, or at the slot where the key would belong. With keys
    // 10, 20 and 30, a search for 25 tries slot 1, then slot 2, and stops at position 2; a search
    // for 40 ends at position 3 with a null Entry.
    SmsIndexHeader1* node = stack->Node;
    const uint32_t count = node->SlotCount;
    if (count == 0) {
        SetPosition(stack, 0);
        return false;
    }
    const SmsExpression1* e = core->GetActiveExpression();
    uint32_t lo = 0;
    uint32_t hi = count - 1;
    uint32_t mid = hi / 2;
    for (;;) {
        const SmsIndexEntry1* entry = node->EntryAt(mid);
        // The end entry counts as above every search key, so its own key is not compared.
        if (entry->IsEnd()) {
            SetPosition(stack, mid);
            return false;
        }
        const CmsKey key{entry->KeyLength, entry->KeyBytes()};
        const int32_t c = e->KeyRule->Compare(core, e, key);
        if (c == 0) {
            SetPosition(stack, mid);
            return true;
        }
        if (c < 0) {
            if (lo == mid) {
                SetPosition(stack, mid);
                return false;
            }
            // The upper bound stays on mid because this entry may prove to be the position sought;
            // lo is below mid here, so the range still shrinks.
            hi = mid;
        } else {
            if (mid + 1 > hi) {
                SetPosition(stack, mid + 1);
                return false;
            }
            lo = mid + 1;
        }
        mid = (lo + hi) / 2;
    }
}

// ---- a root among several ------------------------------------------------------------------

SmsIndexRoot1* SelectIndexRoot(SmsIndexRoot1* first, uint16_t tableId, SmsPage1* page,
                               CmsContainerBase* container, uint32_t areaSize) {
    if (first == nullptr) {
        return nullptr;
    }
    if (page != nullptr && container != nullptr) {
        // The container's end is cut to the end of the page buffer, which also stands in when the
        // container gives none.
        uint8_t* end = container->EndOfRootBucket(page, first->Base());
        if (page->Buffer != nullptr) {
            uint8_t* pageEnd = page->Buffer + page->Bytes();
            if (end == nullptr || end > pageEnd) {
                end = pageEnd;
            }
        }
        return FindIndexRootInBucket(first->Base(), first->Base(), end, tableId);
    }
    return FindIndexRootInBucket(first->Base(), first->Base(), first->Base() + areaSize, tableId);
}

}  // namespace VOZD
