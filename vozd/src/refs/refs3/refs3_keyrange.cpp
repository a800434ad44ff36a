// Key ranges of B+ pages: bounds, their buffer (the context's scratch
// buffer or memory of its own), inner cluster ranges and copies.
#include "vozd/src/refs/refs3/refs3_keyrange.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_table.h"

namespace VOZD {

namespace {

// Narrows the pair of director keys around a B+ page while a search descends, and tests search
// keys against them. UpdateKeyRange reads bounds from one index node through EntryKey and hands
// them to Update, which keeps both keys in one buffer: low first, high at the next 8-byte
// boundary. LowKeyLength therefore also decides where the high key lies. RangeFlags holds the
// shared state: which bounds are missing, whether the buffer is borrowed scratch, and kInvalid,
// which stops narrowing until Reset.
uint64_t KeyU64(const CmsKey& key, uint32_t offset) {
    uint64_t value = 0;
    if (key.Data == nullptr || offset >= key.Length) {
        return 0;
    }
    const uint32_t n = key.Length - offset < 8 ? key.Length - offset : 8;
    std::memcpy(&value, key.Data + offset, n);
    return value;
}

// The key of an entry of the bucket, bounded by the bucket:
// false when it does not lie inside.
bool EntryKey(const SmsIndexHeader* header, const SmsIndexEntry* entry, CmsKey* out) {
    const uint8_t* base = header->Base();
    const auto* at = reinterpret_cast<const uint8_t*>(entry);
    if (at < base + SmsIndexHeader::kSize || at >= base + header->BucketLength) {
        return false;
    }
    const uint64_t offset = uint64_t(at - base);
    // The flags and key fields belong to the fixed part, so it has to fit before they are read.
    // The sums are 64-bit and cannot wrap.
    if (offset + SmsIndexEntry::kFixedSize > header->BucketLength) {
        return false;
    }
    // A compact entry's key is 12 bytes at byte 12, whatever its key fields say.
    const bool compact = (entry->Flags & CmsKeyRange::kEntryCompact) != 0;
    const uint64_t keyOffset = compact ? CmsKeyRange::kCompactKeyOffset : entry->KeyOffset;
    const uint64_t keyLength = compact ? CmsKeyRange::kCompactKeyLength : entry->KeyLength;
    if (offset + keyOffset + keyLength > header->BucketLength) {
        return false;
    }
    *out = CmsKey{uint32_t(keyLength), at + keyOffset};
    return true;
}

}  // namespace

// Calls must run from the root down, because a bound this node does not give keeps the value an
// ancestor set: slot 0 leaves the low key alone, the end entry leaves the high key alone.
void CmsKeyRange::UpdateKeyRange(CmsTable*, const SmsLookupStack* stack) {
    if ((RangeFlags & kInvalid) != 0 || stack == nullptr || stack->Header == nullptr) {
        return;
    }
    const SmsIndexHeader* header = stack->Header;
    const uint32_t slot = stack->SlotIndex;
    CmsKey low{};
    CmsKey high{};
    bool haveLow = false;
    bool haveHigh = false;
    // Slot 0 and a slot past the node's count give no low key.
    if (slot != 0 && slot - 1 < header->KeyCount) {
        // The index has 4 bytes per slot. For slot 3 the low key comes from slot 2, whose index
        // value ends 12 bytes past KeyIndexOffset.
        const uint64_t slotEnd = uint64_t{header->KeyIndexOffset} + 4ull * slot;
        if (slotEnd > header->BucketLength || !EntryKey(header, header->EntryAt(slot - 1), &low)) {
            // A bound the node cannot show: the range is no longer used.
            RangeFlags |= kInvalid;
            return;
        }
        haveLow = true;
    }
    if (stack->Entry != nullptr) {
        // The entry's flags are read only once it lies inside the node.
        if (!EntryKey(header, stack->Entry, &high)) {
            RangeFlags |= kInvalid;
            return;
        }
        haveHigh = (stack->Entry->Flags & kEntryEnd) == 0;
    }
    Update(haveLow ? &low : nullptr, haveHigh ? &high : nullptr);
}

// A range holding the scratch buffer writes its in-use byte here, so the scratch memory must
// outlive the range.
CmsKeyRange::~CmsKeyRange() {
    ReleaseBuffer();
}

// The scratch buffer's in-use byte sits right behind its 48 bytes, so a
// range gives it back without its context.
void CmsKeyRange::ReleaseBuffer() {
    if (KeyBuffer != nullptr) {
        if ((RangeFlags & kScratch) != 0) {
            KeyBuffer[kRefs3ScratchKeyBytes] = 0;
        } else if (MemoryManager != nullptr) {
            // The manager set now does the freeing, so it must not be swapped while the range
            // holds memory from another one.
            MemoryManager->Free(KeyBuffer);
        }
    }
    KeyBuffer = nullptr;
    BufferCapacity = 0;
    RangeFlags &= ~kScratch;
}

void CmsKeyRange::Reset() {
    ReleaseBuffer();
    LowKeyLength = 0;
    HighKeyLength = 0;
    // Assigning instead of masking also drops kInvalid, so the range can be narrowed again.
    RangeFlags = kNoUpperBound | kNoLowerBound;
}

bool CmsKeyRange::ReallocateKeysBufferWith(uint8_t* scratch, uint32_t length, const void* source,
                                           bool force) {
    const bool inScratch = (RangeFlags & kScratch) != 0;
    const bool needed = KeyBuffer == nullptr || BufferCapacity < length || (inScratch && force);
    if (needed) {
        uint8_t* fresh = nullptr;
        bool freshScratch = false;
        if (scratch != nullptr && length <= kRefs3ScratchKeyBytes &&
            scratch[kRefs3ScratchKeyBytes] == 0 && !force) {
            fresh = scratch;
            freshScratch = true;
            scratch[kRefs3ScratchKeyBytes] = 1;
        } else if (MemoryManager != nullptr) {
            fresh = static_cast<uint8_t*>(MemoryManager->Malloc(length != 0 ? length : 1));
        }
        // The old buffer is still in place here, so a failed allocation leaves the range as it
        // was.
        if (fresh == nullptr) {
            return false;
        }
        if (KeyBuffer != nullptr && KeyBuffer != fresh) {
            const uint32_t keep = BufferCapacity < length ? BufferCapacity : length;
            if (keep != 0) {
                std::memmove(fresh, KeyBuffer, keep);
            }
        }
        // ReleaseBuffer judges the old buffer by kScratch and then clears the flag. Setting it for
        // the new buffer has to come afterwards.
        ReleaseBuffer();
        KeyBuffer = fresh;
        BufferCapacity = length;
        if (freshScratch) {
            RangeFlags |= kScratch;
        }
    }
    if (source != nullptr && length != 0) {
        std::memmove(KeyBuffer, source, length);
    }
    return true;
}

void CmsKeyRange::Update(const CmsKey* newLow, const CmsKey* newHigh) {
    if ((RangeFlags & kInvalid) != 0 || (newLow == nullptr && newHigh == nullptr)) {
        return;
    }
    // Each side is sized by the longer of its old and new key, so a stored high key still fits
    // before it is moved. Two 8-byte keys need 16 bytes; with kSlack 48 are allocated, which a
    // copy can still place in scratch.
    const uint32_t lowLength =
        newLow != nullptr && newLow->Length > LowKeyLength ? newLow->Length : LowKeyLength;
    const uint32_t highLength =
        newHigh != nullptr && newHigh->Length > HighKeyLength ? newHigh->Length : HighKeyLength;
    const uint64_t needed = RefsAlign8(lowLength) + RefsAlign8(highLength);
    if (needed > BufferCapacity) {
        // A growing buffer is always memory of the range's own.
        uint8_t* fresh = nullptr;
        if (MemoryManager != nullptr && needed + kSlack <= UINT32_MAX) {
            fresh = static_cast<uint8_t*>(MemoryManager->Malloc(size_t(needed + kSlack)));
        }
        if (fresh == nullptr) {
            // Searches go on without the range: it is simply no longer narrowed.
            RangeFlags |= kInvalid;
            return;
        }
        if (KeyBuffer != nullptr && BufferCapacity != 0) {
            std::memcpy(fresh, KeyBuffer, BufferCapacity);
        }
        ReleaseBuffer();
        KeyBuffer = fresh;
        BufferCapacity = uint32_t(needed + kSlack);
    }
    if (newLow != nullptr) {
        const bool highStored = (RangeFlags & kNoUpperBound) == 0;
        // A new low key of another aligned length shifts the high key's place. Going from 8 to 16
        // bytes moves the high key from offset 8 to 16, and this must precede writing the low key,
        // which would overwrite it. With a new high key given, the old one need not be kept.
        if (newHigh == nullptr && highStored &&
            RefsAlign8(newLow->Length) != RefsAlign8(LowKeyLength) && HighKeyLength != 0) {
            std::memmove(KeyBuffer + RefsAlign8(newLow->Length),
                         KeyBuffer + RefsAlign8(LowKeyLength), HighKeyLength);
        }
        if (newLow->Length != 0) {
            std::memmove(KeyBuffer, newLow->Data, newLow->Length);
        }
        LowKeyLength = newLow->Length;
        RangeFlags &= ~kNoLowerBound;
    }
    if (newHigh != nullptr) {
        if (newHigh->Length != 0) {
            std::memmove(KeyBuffer + RefsAlign8(LowKeyLength), newHigh->Data, newHigh->Length);
        }
        HighKeyLength = newHigh->Length;
        RangeFlags &= ~kNoUpperBound;
    }
}

bool CmsKeyRange::IsInRange(int32_t (*compare)(void* arg, const CmsKey& rangeKey),
                            void* arg) const {
    // Only a result of exactly 1 means "after", so compare must not return other positive values.
    // A search key equal to the low key belongs to the page on the left.
    if ((RangeFlags & kNoLowerBound) == 0 && compare(arg, LowKey()) != 1) {
        return false;
    }
    if ((RangeFlags & kNoUpperBound) != 0) {
        return true;
    }
    return compare(arg, HighKey()) != 1;
}

bool CmsKeyRange::GetInnerRange(RANGE* out) const {
    if (out == nullptr || (RangeFlags & kInvalid) != 0) {
        return false;
    }
    const CmsKey low = LowKey();
    const CmsKey high = HighKey();
    // The low bound's start plus length is the first cluster behind it. Low {99, 1} and high {200,
    // 1} give start 100 and length 100, clusters 100 to 199.
    const uint64_t start = (RangeFlags & kNoLowerBound) != 0 ? 1 : KeyU64(low, 0) + KeyU64(low, 8);
    const uint64_t end = (RangeFlags & kNoUpperBound) != 0 ? ~uint64_t{0} : KeyU64(high, 0);
    // Bounds that cross (a damaged parent) leave nothing between them.
    *out = RANGE{start, end > start ? end - start : 0};
    return true;
}

bool CmsKeyRange::CopyToWith(uint8_t* scratch, CmsKeyRange* destination) const {
    if (destination == nullptr || destination == this) {
        return destination == this;
    }
    // The destination is emptied first, which may free the scratch buffer for its own new copy. If
    // memory then runs out, it stays a fresh range over the whole key space.
    destination->Reset();
    if (BufferCapacity != 0 &&
        !destination->ReallocateKeysBufferWith(scratch, BufferCapacity, KeyBuffer, false)) {
        return false;
    }
    destination->LowKeyLength = LowKeyLength;
    destination->HighKeyLength = HighKeyLength;
    // kScratch describes a buffer and not the bounds, so the destination keeps its own; the other
    // flags, kInvalid included, are copied.
    destination->RangeFlags = (RangeFlags & ~kScratch) | (destination->RangeFlags & kScratch);
    return true;
}

}  // namespace VOZD
